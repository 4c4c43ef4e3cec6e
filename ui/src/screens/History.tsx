// Stands in for the History screen until that screen is built; the route and the sidebar entry already lead here.
import { useT } from "../i18n";

export function History() {
  const t = useT();
  return (
    <section className="p-8">
      <h1 className="text-2xl font-semibold text-text-primary">{t("sidebar.history")}</h1>
    </section>
  );
}
