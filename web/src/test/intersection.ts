// jsdom has no layout, so no IntersectionObserver: this one records what it watches and
// lets a test say which elements came into view.
export class FakeIntersectionObserver {
  static live = new Set<FakeIntersectionObserver>();
  readonly watched = new Set<Element>();

  constructor(
    private readonly callback: IntersectionObserverCallback,
    readonly options: IntersectionObserverInit,
  ) {
    FakeIntersectionObserver.live.add(this);
  }

  observe(element: Element) {
    this.watched.add(element);
  }
  unobserve(element: Element) {
    this.watched.delete(element);
  }
  disconnect() {
    this.watched.clear();
    FakeIntersectionObserver.live.delete(this);
  }
  takeRecords(): IntersectionObserverEntry[] {
    return [];
  }

  /** Reports the watched cards in the document whose data-video-id is listed as intersecting. */
  static show(ids: string[]) {
    for (const observer of [...FakeIntersectionObserver.live]) {
      const entries = [...observer.watched]
        .filter((element) => element.isConnected && ids.includes((element as HTMLElement).dataset.videoId ?? ""))
        .map((target) => ({ target, isIntersecting: true }) as IntersectionObserverEntry);
      if (entries.length > 0) observer.callback(entries, observer as unknown as IntersectionObserver);
    }
  }
}

// Left in place after each test: a render that outlives its test may still create one.
export function installIntersectionObserver() {
  FakeIntersectionObserver.live.clear();
  window.IntersectionObserver = FakeIntersectionObserver as unknown as typeof IntersectionObserver;
}
