import { describe, expect, it } from "vitest";
import { displayText, homeTarget, targetCount, targetFromAddress } from "./targets";

describe("displayText", () => {
  it.each([
    ["ytsearch10:popular", "popular"],
    ["ytsearch20:cats: the movie", "cats: the movie"],
    ["ytsearch:dogs", "dogs"],
    ["ytsearch", ""],
    ["https://www.youtube.com/@someone", "https://www.youtube.com/@someone"],
    ["https://example.com/ytsearch10:x", "https://example.com/ytsearch10:x"],
  ])("%s shows %j", (target, text) => {
    expect(displayText(target)).toBe(text);
  });
});

describe("targetCount", () => {
  it.each([
    ["ytsearch50:cats", 50],
    ["ytsearch100:a:b", 100],
    ["ytsearch:dogs", undefined],
    ["ytsearch", undefined],
    ["ytsearch7", undefined],
    ["https://x/ytsearch20:cats", undefined],
  ])("%s asks for %s", (target, count) => {
    expect(targetCount(target)).toBe(count);
  });
});

describe("targetFromAddress", () => {
  // [typed, selected count, target]
  it.each([
    ["cats", 50, "ytsearch50:cats"],
    ["  cats and dogs  ", 10, "ytsearch10:cats and dogs"],
    ["ytsearch20:dogs", 10, "ytsearch20:dogs"],
    ["ytsearch:dogs", 50, "ytsearch50:dogs"],
    ["ytsearch", 10, "ytsearch"],
    ["ytsearchdogs", 10, "ytsearchdogs"],
    ["ytsearch5x:a:b", 20, "ytsearch5:a:b"],
    ["ytsearchall:dogs", 20, "ytsearch20:dogs"],
    ["youtube.com/@someone", 10, "https://youtube.com/@someone"],
    ["www.youtube.com/watch?v=abc", 10, "https://www.youtube.com/watch?v=abc"],
    ["youtu.be/abc", 10, "https://youtu.be/abc"],
    // The domains are plain substrings with the case as typed.
    ["YouTube.com/@someone", 10, "ytsearch10:YouTube.com/@someone"],
    ["http://example.com/page", 10, "http://example.com/page"],
    ["https://www.youtube.com/@someone", 10, "https://www.youtube.com/@someone"],
    // An address is recognised before a search prefix.
    ["ytsearch:youtube.com", 10, "https://ytsearch:youtube.com"],
    ["", 10, undefined],
    ["   ", 10, undefined],
  ])("%j with %i selected goes to %s", (typed, count, target) => {
    expect(targetFromAddress(typed, count)).toBe(target);
  });

  it("builds Home from the count it is given", () => {
    expect(homeTarget(50)).toBe("ytsearch50:popular");
  });
});
