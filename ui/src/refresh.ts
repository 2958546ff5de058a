// Coalescing of list refreshes: a burst of change events gives one read of the lists, no
// sooner than 300 ms after the ask and 2 s after the previous read began, and none at all
// while the studio window is hidden (the window's return asks again).

export interface RefreshClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
}

export class RefreshScheduler {
  private pending = false;
  private lastBegan = -Infinity;
  hidden = false;

  constructor(
    private readonly run: () => void,
    private readonly clock: RefreshClock = { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms) },
  ) {}

  /// Asks for a refresh; nothing happens while hidden or while one is already scheduled.
  ask(): void {
    if (this.hidden || this.pending) return;
    this.pending = true;
    const wait = Math.max(300, 2000 - (this.clock.now() - this.lastBegan));
    this.clock.setTimeout(() => {
      this.pending = false;
      if (this.hidden) return;
      this.begin();
    }, wait);
  }

  /// Runs a refresh now (the first read and the periodic one) and counts it as the last.
  begin(): void {
    this.lastBegan = this.clock.now();
    this.run();
  }
}
