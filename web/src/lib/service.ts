// How the page recognises and builds the video service's addresses. Domains are
// matched as plain substrings with the case as typed, so keep them lower case here.

/** The service's domain as written in its web addresses, without "www.". */
export const SERVICE_DOMAIN = "youtube.com";

/** The host of the service's short links. */
export const SHORT_LINK_DOMAIN = "youtu.be";

/** The service's root address, the start of every address the page builds. */
export const SERVICE_ROOT = `https://www.${SERVICE_DOMAIN}/`;
