// Stands in for the Workflows screen until that screen is built; the route and the sidebar entry already lead here.
import { useT } from "../i18n";

export function Workflows() {
  const t = useT();
  return (
    <section className="p-8">
      <h1 className="text-2xl font-semibold text-text-primary">{t("sidebar.workflows")}</h1>
    </section>
  );
}
