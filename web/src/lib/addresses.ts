// The page's rules for the addresses people type or the library hands over: what the
// sidebar's forms send to the core and which addresses play in the service's player.
import { SERVICE_DOMAIN, SERVICE_ROOT, SHORT_LINK_DOMAIN } from "./service";

function namesService(text: string): boolean {
  return text.includes(SERVICE_DOMAIN) || text.includes(SHORT_LINK_DOMAIN);
}

/** Completes what was typed into the add form: a full address, a handle, a bare domain address or a name. */
export function completeLibraryAddress(typed: string): string {
  const text = typed.trim();
  if (text.startsWith("http")) return text;
  if (text.startsWith("@")) return SERVICE_ROOT + text;
  if (namesService(text)) return "https://" + text;
  return SERVICE_ROOT + "@" + text;
}

export const INVALID_VIDEO_ADDRESS = "Please enter a valid YouTube URL";

/** The address the direct-download form queues; throws when the text names no video of the service. */
export function directDownloadAddress(typed: string): string {
  let text = typed.trim();
  if (!text.startsWith("http")) {
    if (!namesService(text)) throw new Error(INVALID_VIDEO_ADDRESS);
    text = "https://" + text;
  }
  if (!namesService(text)) throw new Error(INVALID_VIDEO_ADDRESS);
  return text;
}

/** The service's embedded-player address for one of its page addresses, or null. */
export function embedUrlFor(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  let id: string | null = null;
  if (url.hostname.includes(SERVICE_DOMAIN)) {
    if (url.pathname === "/watch") id = url.searchParams.get("v");
    else if (url.pathname.startsWith("/embed/")) id = url.pathname.slice("/embed/".length);
  } else if (url.hostname.includes(SHORT_LINK_DOMAIN)) {
    id = url.pathname.slice(1);
  }
  return id ? `${SERVICE_ROOT}embed/${id}?autoplay=1` : null;
}
