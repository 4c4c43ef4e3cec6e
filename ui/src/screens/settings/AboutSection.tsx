// About: the running version, the product's web site, and the update routine's buttons and status line. The
// routine reports only through its status event, so neither button waits for or reads its command's answer.
import { useEffect, useState } from "react";
import type { UpdateStatusEvent } from "../../bindings";
import { appVersion, commands, events } from "../../ipc";
import { useT } from "../../i18n";
import { productWebAddress, productWebSite } from "../../shared/product";
import { Section } from "./controls";
import { whileMounted } from "./listening";
import { busyAfter, updateStatusLine } from "./updateStatus";

const buttonClass =
  "rounded-md border border-text-tertiary/20 bg-surface-card px-3 py-1 text-sm text-text-primary hover:bg-surface-elevated disabled:opacity-50";

export function AboutSection() {
  const t = useT();
  const [version, setVersion] = useState<string | null>(null);
  const [status, setStatus] = useState<UpdateStatusEvent | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let alive = true;
    appVersion().then(
      (v) => alive && setVersion(v),
      () => undefined,
    );
    const stop = whileMounted(
      events.updateStatusEvent.listen(({ payload }) => {
        setStatus(payload);
        setBusy((was) => busyAfter(was, payload));
      }),
      "update-status-event",
    );
    return () => {
      alive = false;
      stop();
    };
  }, []);

  const check = () => {
    setBusy(true);
    commands.updaterCheck().catch(() => undefined);
  };
  const install = () => {
    setBusy(true);
    commands.updaterInstall().catch(() => undefined);
  };

  return (
    <Section title={t("settings.about.title")}>
      {version !== null && <p className="text-sm text-text-primary">{t("settings.about.version", { version })}</p>}
      <a
        href={productWebSite}
        target="_blank"
        rel="noreferrer"
        className="self-start text-sm text-semantic-info hover:underline"
      >
        {productWebAddress}
      </a>
      <div className="flex gap-2">
        <button type="button" disabled={busy} onClick={check} className={buttonClass}>
          {t("settings.about.checkForUpdates")}
        </button>
        {status?.phase === "ready" && (
          <button type="button" onClick={install} className={buttonClass}>
            {t("settings.about.updater.installApply")}
          </button>
        )}
      </div>
      {status !== null && (
        <p role="status" className="text-xs text-text-secondary">
          {updateStatusLine(status, t)}
        </p>
      )}
    </Section>
  );
}
