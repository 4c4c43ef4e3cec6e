// The level meter's arithmetic: seven bars whose heights and opacities follow the smoothed input level, moving
// with two fixed-phase waves so that a steady level still looks alive. Pure, so it can be checked number by number.

export type Bar = { height: number; alpha: number };

export const BAR_COUNT = 7;
export const MIN_BAR_HEIGHT = 4;
export const MAX_BAR_HEIGHT = 32;
export const REST_ALPHA = 0.4;
/** Frames closer than this to the last drawn one are skipped: the core sends a level every 33 ms. */
export const FRAME_GAP_MS = 33;

const TWO_PI = 2 * Math.PI;

/** Each bar's phase, fixed once: (i x 2.7 + 0.3) modulo 2π. */
export const BAR_PHASES: readonly number[] = Array.from({ length: BAR_COUNT }, (_, i) => (i * 2.7 + 0.3) % TWO_PI);

/** The middle bar reaches highest, the outer ones 60% of it. */
export const BAR_ENVELOPE: readonly number[] = Array.from({ length: BAR_COUNT }, (_, i) => {
  const u = Math.abs(i - 3) / 3;
  return 1 - 0.4 * u * u;
});

export function restingBars(): Bar[] {
  return Array.from({ length: BAR_COUNT }, () => ({ height: MIN_BAR_HEIGHT, alpha: REST_ALPHA }));
}

/** The bars for a smoothed level at a time in seconds. */
export function barsAt(level: number, seconds: number): Bar[] {
  return BAR_PHASES.map((phase, i) => {
    const a = (Math.sin(phase + 4.5 * seconds) + 1) / 2;
    const b = (Math.sin(1.7 * phase + 6.2 * seconds) + 1) / 2;
    const mix = 0.65 * a + 0.35 * b;
    const height = MIN_BAR_HEIGHT + level * BAR_ENVELOPE[i]! * mix * 28;
    return {
      height: Math.min(MAX_BAR_HEIGHT, Math.max(MIN_BAR_HEIGHT, height)),
      alpha: REST_ALPHA + level * mix * 0.6,
    };
  });
}

/** The meter's running state: the smoothed level and the time of the last drawn frame. */
export class MeterAnimation {
  private smoothed = 0;
  private lastFrame = 0;

  /** One display frame: the new bars, or null when this frame is too close to the last drawn one. */
  frame(timestamp: number, latestLevel: number): Bar[] | null {
    if (timestamp - this.lastFrame < FRAME_GAP_MS) return null;
    this.lastFrame = timestamp;
    this.smoothed = this.smoothed * 0.35 + latestLevel * 0.65;
    return barsAt(this.smoothed, timestamp / 1000);
  }
}
