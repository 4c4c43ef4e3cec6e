// Stands in for the Microphone screen until that screen is built; the route and the sidebar entry already lead here.
import { useT } from "../i18n";

export function Microphone() {
  const t = useT();
  return (
    <section className="p-8">
      <h1 className="text-2xl font-semibold text-text-primary">{t("sidebar.microphone")}</h1>
    </section>
  );
}
