// Seven bars that follow the microphone level, redrawn from the display's frame loop at most every 33 ms.
import { useEffect, useState } from "react";
import { MeterAnimation, restingBars, type Bar } from "./meter";
import { useAudioLevel } from "./useAudioLevel";

export function LevelMeter() {
  const level = useAudioLevel();
  const [bars, setBars] = useState<Bar[]>(restingBars);

  useEffect(() => {
    // A fresh animation per mount: each recording starts from a smoothed level of 0.
    const meter = new MeterAnimation();
    let request = 0;
    const onFrame = (timestamp: number) => {
      // The next frame is asked for first, so the loop never stops by itself.
      request = requestAnimationFrame(onFrame);
      const next = meter.frame(timestamp, level.current);
      if (next) setBars(next);
    };
    request = requestAnimationFrame(onFrame);
    return () => cancelAnimationFrame(request);
  }, [level]);

  return (
    <div className="flex h-8 items-center gap-[3px]" data-level-meter="">
      {bars.map((bar, i) => (
        <span
          // The bars are a fixed row; their place is their identity.
          key={i}
          className="block w-[3px] rounded-[1.5px] bg-white"
          style={{ height: `${bar.height}px`, opacity: bar.alpha }}
        />
      ))}
    </div>
  );
}
