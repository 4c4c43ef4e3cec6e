// Stands in for the Snippets screen until that screen is built; the route and the sidebar entry already lead here.
import { useT } from "../i18n";

export function Snippets() {
  const t = useT();
  return (
    <section className="p-8">
      <h1 className="text-2xl font-semibold text-text-primary">{t("sidebar.snippets")}</h1>
    </section>
  );
}
