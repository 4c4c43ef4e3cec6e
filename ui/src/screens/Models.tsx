// The Models screen: the user's own provider keys, the on-device speech models and the custom endpoints, in
// that order. Each section reads its own store, which outlives the screen.
import { useT } from "../i18n";
import { ApiKeysSection } from "./models/ApiKeysSection";
import { CustomEndpointsSection } from "./models/CustomEndpointsSection";
import { SpeechModelsSection } from "./models/SpeechModelsSection";

export function Models() {
  const t = useT();
  return (
    <section className="flex min-h-full flex-col gap-8 p-6" aria-labelledby="models-title">
      <h1 id="models-title" className="text-xl font-semibold text-text-primary">
        {t("models.title")}
      </h1>
      <ApiKeysSection />
      <SpeechModelsSection />
      <CustomEndpointsSection />
    </section>
  );
}
