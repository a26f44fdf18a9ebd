// Commands reject with the core's plain text; anything the page throws itself is an
// Error, whose text form ("Error: ...") is what the user sees.

/** The text of a failure, or the fallback when that text is empty. */
export function errorText(error: unknown, fallback = ""): string {
  const text = typeof error === "string" ? error : String(error);
  return text === "" ? fallback : text;
}

/** An Error's own message where it has one, else the failure's text. */
export function errorMessage(error: unknown): string {
  if (error instanceof Error && error.message !== "") return error.message;
  return errorText(error);
}
