// The Home screen.
import { useT } from "../i18n";

export function Home() {
  const t = useT();
  return (
    <div className="p-6">
      <h1 className="text-2xl font-semibold text-text-primary">{t("app.title")}</h1>
      <p className="text-sm text-text-secondary">{t("home.tagline")}</p>
    </div>
  );
}
