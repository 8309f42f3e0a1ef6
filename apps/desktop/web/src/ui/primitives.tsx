import { forwardRef, type ComponentPropsWithoutRef, type HTMLAttributes } from "react";
import { mergeClasses } from "./mergeClasses";

export const buttonVariants: Record<string, string> = {
  default: "bg-primary text-primary-foreground hover:bg-primary/90 focus-visible:ring-primary/40",
  outline: "border border-border bg-background hover:bg-muted hover:text-foreground",
  ghost: "hover:bg-muted hover:text-foreground",
  destructive: "bg-destructive text-destructive-foreground hover:bg-destructive/90",
  secondary: "bg-secondary text-secondary-foreground hover:bg-secondary/80",
};
export const buttonSizes: Record<string, string> = {
  default: "h-9 px-3 text-sm",
  sm: "h-8 px-2.5 text-xs",
  lg: "h-10 px-4 text-sm",
  icon: "size-9",
};
export const badgeVariants: Record<string, string> = {
  default: "bg-primary text-primary-foreground",
  secondary: "bg-secondary text-secondary-foreground",
  outline: "border border-border text-foreground",
  destructive: "bg-destructive text-destructive-foreground",
  success: "bg-green-600/15 text-green-600 dark:text-green-400 border border-green-600/30",
  warning: "bg-amber-500/15 text-amber-700 dark:text-amber-300 border border-amber-500/30",
};

export type ButtonProps = ComponentPropsWithoutRef<"button"> & { variant?: string; size?: string };

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { className, variant = "default", size = "default", ...props },
  ref,
) {
  return (
    <button
      ref={ref}
      className={mergeClasses(
        "inline-flex items-center justify-center gap-2 rounded-md font-medium whitespace-nowrap transition-colors outline-none focus-visible:ring-2 focus-visible:ring-offset-2 focus-visible:ring-offset-background disabled:opacity-50 disabled:pointer-events-none [&_svg]:size-4 [&_svg]:shrink-0",
        buttonVariants[variant],
        buttonSizes[size],
        className,
      )}
      {...props}
    />
  );
});
Button.displayName = "Button";

export const Input = forwardRef<HTMLInputElement, ComponentPropsWithoutRef<"input">>(function Input(
  { className, type = "text", ...props },
  ref,
) {
  return (
    <input
      ref={ref}
      type={type}
      className={mergeClasses(
        "flex h-9 w-full rounded-md border border-border bg-background px-3 py-1 text-sm shadow-xs transition-colors",
        "placeholder:text-muted-foreground",
        "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-primary/40 focus-visible:border-primary",
        "disabled:cursor-not-allowed disabled:opacity-50",
        // The field lays itself out alone: a typed key lays out and repaints the field, not the card
        // and page around it, which in WebKit cost several times the key itself. Its height is
        // fixed and its width comes from its container, so taking no size from its text changes
        // nothing of how it looks.
        "contain-size contain-layout",
        className,
      )}
      {...props}
    />
  );
});
Input.displayName = "Input";

function divPrimitive(name: string, own: string) {
  const component = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(function Primitive({ className, ...props }, ref) {
    return <div ref={ref} className={mergeClasses(own, className)} {...props} />;
  });
  component.displayName = name;
  return component;
}

export const Card = divPrimitive("Card", "rounded-lg border border-border bg-card text-card-foreground shadow-sm");
export const CardHeader = divPrimitive("CardHeader", "flex flex-col gap-1.5 p-4");
export const CardContent = divPrimitive("CardContent", "p-4 pt-0");
export const CardFooter = divPrimitive("CardFooter", "flex items-center p-4 pt-0");

export const CardTitle = forwardRef<HTMLHeadingElement, HTMLAttributes<HTMLHeadingElement>>(function CardTitle(
  { className, ...props },
  ref,
) {
  return <h3 ref={ref} className={mergeClasses("text-base font-semibold leading-none", className)} {...props} />;
});
CardTitle.displayName = "CardTitle";

export const CardDescription = forwardRef<HTMLParagraphElement, HTMLAttributes<HTMLParagraphElement>>(
  function CardDescription({ className, ...props }, ref) {
    return <p ref={ref} className={mergeClasses("text-xs text-muted-foreground", className)} {...props} />;
  },
);
CardDescription.displayName = "CardDescription";

export const Label = forwardRef<HTMLLabelElement, ComponentPropsWithoutRef<"label">>(function Label(
  { className, ...props },
  ref,
) {
  return (
    <label
      ref={ref}
      className={mergeClasses(
        "text-sm font-medium leading-none text-foreground select-none",
        "peer-disabled:cursor-not-allowed peer-disabled:opacity-70",
        className,
      )}
      {...props}
    />
  );
});
Label.displayName = "Label";

export function Badge({ className, variant = "default", ...props }: HTMLAttributes<HTMLSpanElement> & { variant?: string }) {
  return (
    <span
      className={mergeClasses("inline-flex items-center rounded-md px-2 py-0.5 text-xs font-medium", badgeVariants[variant], className)}
      {...props}
    />
  );
}
