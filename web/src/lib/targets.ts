// What the browser view navigates to: a web address, or a search of the form
// "ytsearch<count>:<words>" that yt-dlp understands.
import { SERVICE_DOMAIN, SHORT_LINK_DOMAIN } from "./service";

export const SEARCH_PREFIX = "ytsearch";
export const RESULT_COUNTS = [10, 20, 50, 100] as const;
export const DEFAULT_RESULT_COUNT = 10;

export function searchTarget(count: number, words: string): string {
  return `${SEARCH_PREFIX}${count}:${words}`;
}

export function homeTarget(count: number): string {
  return searchTarget(count, "popular");
}

/** What the address field shows for a target: a search's words, or the address itself. */
export function displayText(target: string): string {
  if (!target.startsWith(SEARCH_PREFIX)) return target;
  const colon = target.indexOf(":");
  return colon < 0 ? "" : target.slice(colon + 1);
}

const COUNTED_SEARCH = /ytsearch(\d+):/;
const COUNT_IN_PREFIX = /ytsearch(\d+)/;

/** The result count a search target asks for, or undefined when it names none. */
export function targetCount(target: string): number | undefined {
  if (!target.startsWith(SEARCH_PREFIX)) return undefined;
  const match = COUNTED_SEARCH.exec(target);
  return match ? Number(match[1]) : undefined;
}

/**
 * The target for what the user typed, with the result count the searches it builds
 * use; undefined for blank input. A search typed with its own count carries it.
 */
export function targetFromAddress(typed: string, count: number): string | undefined {
  const text = typed.trim();
  if (text === "") return undefined;
  if (text.startsWith("http://") || text.startsWith("https://")) return text;
  if (text.includes(SERVICE_DOMAIN) || text.includes(SHORT_LINK_DOMAIN)) return `https://${text}`;
  if (text.startsWith(SEARCH_PREFIX)) {
    const colon = text.indexOf(":");
    if (colon < 0) return text;
    const counted = COUNT_IN_PREFIX.exec(text.slice(0, colon));
    return searchTarget(counted ? Number(counted[1]) : count, text.slice(colon + 1));
  }
  return searchTarget(count, text);
}
