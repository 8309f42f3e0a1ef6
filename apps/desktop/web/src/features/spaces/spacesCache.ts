import type { UiSpace } from "../../host/commands";

export const SPACES_CACHE_KEY = "halvex.desktop.dashboard.spaces.v1";
export const tokenSettingsPath = "/settings?section=access-tokens";

export function isAuthError(text: string | null | undefined): boolean {
  if (!text) return false;
  return /\b401\b|unauthorized|token.*(invalido|inválido|revogado|expirado)/i.test(text);
}

const isSpaceLike = (value: unknown): value is UiSpace =>
  typeof value === "object" && value !== null && typeof (value as { id?: unknown }).id === "string";

// A stored element that is not an object with a text id is dropped: one bad element would
// otherwise blank every start of the dashboard.
export function readCachedSpaces(): UiSpace[] {
  try {
    const raw = window.localStorage.getItem(SPACES_CACHE_KEY);
    if (!raw) return [];
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? parsed.filter(isSpaceLike) : [];
  } catch {
    return [];
  }
}

export function writeCachedSpaces(spaces: UiSpace[]): void {
  try {
    const records = spaces.map((s) => ({
      id: s.id, name: s.name, description: s.description ?? null, workspaceName: s.workspaceName, createdAt: s.createdAt ?? null,
    }));
    window.localStorage.setItem(SPACES_CACHE_KEY, JSON.stringify(records));
  } catch {
    // Storage refused: the next start simply has no cache.
  }
}
