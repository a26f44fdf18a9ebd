// jsdom has no layout, so nothing ever intersects: tests say which elements come near.
import { act } from "@testing-library/react";

export interface FakeIntersection {
  /** Options each observer was created with. */
  options: IntersectionObserverInit[];
  /** Elements watched right now, over all observers. */
  watched(): Element[];
  /** Reports the elements as near to every observer that watches them. */
  bringNear(elements: Element[]): void;
}

export function installFakeIntersectionObserver(): FakeIntersection {
  const observers = new Set<FakeObserver>();
  const options: IntersectionObserverInit[] = [];

  class FakeObserver {
    readonly targets = new Set<Element>();
    constructor(
      readonly callback: IntersectionObserverCallback,
      init: IntersectionObserverInit = {},
    ) {
      options.push(init);
      observers.add(this);
    }
    observe(target: Element) {
      this.targets.add(target);
    }
    unobserve(target: Element) {
      this.targets.delete(target);
    }
    disconnect() {
      this.targets.clear();
      observers.delete(this);
    }
    takeRecords() {
      return [];
    }
  }

  window.IntersectionObserver = FakeObserver as unknown as typeof IntersectionObserver;
  return {
    options,
    watched: () => [...observers].flatMap((o) => [...o.targets]),
    bringNear: (elements) =>
      act(() => {
        for (const observer of [...observers]) {
          const records = elements
            .filter((e) => observer.targets.has(e))
            .map((target) => ({ target, isIntersecting: true }) as IntersectionObserverEntry);
          if (records.length > 0) observer.callback(records, observer as unknown as IntersectionObserver);
        }
      }),
  };
}
