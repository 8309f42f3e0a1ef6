// Values fixed by the build (see cmake/page.cmake): the service's web origin and the user-token prefix.
declare const __HALVEX_WEB_ORIGIN__: string;
declare const __HALVEX_TOKEN_PREFIX__: string;

export const serviceWebOrigin: string = __HALVEX_WEB_ORIGIN__.replace(/\/+$/, "");
export const userTokenPrefix: string = __HALVEX_TOKEN_PREFIX__;

export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
