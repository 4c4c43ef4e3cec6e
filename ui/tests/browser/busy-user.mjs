// What a busy user has on every screen, as the host answers it in place of the core's own: five-digit figures,
// long workflow and style names, a long e-mail address, long device names and addresses.

const EMAIL = "oleksandra.kovalenko.hrytsenko.correspondence@kyivpolytechnicinstitute.example.edu.ua";
const LONG_WORKFLOW = "Quarterly investor correspondence for the supervisory board, translated into English";
const LONG_STYLE = "Formal legal correspondence with footnotes and numbered clauses for the notary office";
const DEVICE = "Razer Seiren Mini USB Condenser Microphone (Razer Seiren Mini USB Audio Device) Analog Stereo";
const ENDPOINT = "https://inference.eu-central-1.internal.speech-platform.example-corporation.com/openai/v1";

const day = (n) => new Date(Date.UTC(2026, 11, 17) - n * 86_400_000).toISOString().slice(0, 10);
const words = (n, seed) => Array.from({ length: n }, (_, i) => ["dictation", "about", "the", "quarterly", "report", "Kharkiv", "budget"][(i + seed) % 7]).join(" ");

/** A busy user's data, answered by the host in place of the core's own, as command and value. */
export const BUSY_USER = {
  auth_current: {
    is_authenticated: true,
    user: { email: EMAIL, provider: "email", first_name: "Oleksandra", last_name: "Kovalenko-Hrytsenko" },
    expires_at: null,
  },
  hotkey_get_current: { mode: "toggle", trigger: "LeftControl+LeftShift+Space" },
  // 50 dictations of 260 words each: 13,000 words, a five-digit figure on Home.
  transcriptions_list: Array.from({ length: 50 }, (_, i) => ({
    id: `t${i}`,
    raw_text: `${i === 0 ? `write to ${EMAIL} ` : ""}${words(260, i)}`,
    formatted_text: `${i === 0 ? `Supercalifragilisticexpialidocious, write to ${EMAIL} ` : ""}${words(260, i)}.`,
    translated_text: null,
    source_language: "auto",
    was_translated: false,
    created_at: new Date(Date.UTC(2026, 11, 16, 10) - i * 3_600_000).toISOString(),
    recording_duration: 95,
    speech_duration: 90,
    stt_latency_ms: 41235,
    format_latency_ms: 12345,
    translate_latency_ms: null,
    backend: "Nuvek Cloud · Parakeet TDT 0.6B v3 multilingual",
  })),
  stats_fetch: {
    period: "week",
    total_words: 48213,
    avg_wpm: 14218,
    best_wpm: 21877,
    sessions: 12481,
    streak: 12345,
    chart: Array.from({ length: 7 }, (_, i) => ({ date: day(6 - i), hour: "", words: 12000 + i * 1181, avg_wpm: 140, sessions: 40 })),
  },
  stats_fetch_heatmap: { days: Array.from({ length: 200 }, (_, i) => ({ date: day(i), words: 1000 + i, sessions: i % 20 })) },
  snippets_list: [
    {
      id: "s1",
      name: "email-signature-for-the-supervisory-board-and-the-notary-office",
      content: `Kind regards, ${EMAIL}, ${words(60, 1)}`,
      local_only: true,
      created_at: "2026-12-01T10:00:00Z",
      updated_at: "2026-12-01T10:00:00Z",
    },
  ],
  dictionary_list: [
    {
      id: "d1",
      text: "Kovalenko-Hrytsenko Oleksandra Volodymyrivna of the supervisory board",
      replacement: "Oleksandra Kovalenko-Hrytsenko, Chair of the Supervisory Board of the Kyiv Polytechnic Institute",
      created_at: "2026-12-01T10:00:00Z",
      updated_at: "2026-12-01T10:00:00Z",
    },
  ],
  audio_list_devices: [
    { name: DEVICE, is_default: false },
    { name: "Built-in Audio Analog Stereo", is_default: true },
  ],
  audio_device_get_selected: DEVICE,
  workflows_list: [
    {
      id: "w1",
      kind: "UserDefined",
      displayName: LONG_WORKFLOW,
      iconSystemName: "mic.fill",
      sourceLanguage: "ukrainian",
      sttModel: { Explicit: { provider: { CustomOpenAICompat: ENDPOINT }, model_id: "whisper-large-v3-turbo" } },
      toneModel: "UseDefault",
      toneStyleId: "formal",
      translateModel: "UseDefault",
      translateTargetLanguage: "english",
      behaviorFlags: { useDictionary: true, realtime: false },
      cachedPromptVersion: null,
      addedFromCatalogAt: null,
    },
    {
      id: "w2",
      kind: { Shipped: { seed_id: "email" } },
      displayName: `${LONG_WORKFLOW} (built-in)`,
      iconSystemName: "mic.fill",
      sourceLanguage: "auto",
      sttModel: { Explicit: { provider: "NuvekElevenLabs", model_id: "scribe" } },
      toneModel: "UseDefault",
      toneStyleId: null,
      translateModel: null,
      translateTargetLanguage: null,
      behaviorFlags: { useDictionary: true, realtime: true },
      cachedPromptVersion: null,
      addedFromCatalogAt: null,
    },
  ],
  workflows_get_active: "w2",
  last_run_receipt_get: {
    workflowId: "w1",
    stt: "Custom: whisper-large-v3-turbo via the corporate inference endpoint",
    tone: "Nuvek Cloud · Anthropic Claude",
    toneStyle: LONG_STYLE,
    translateTarget: "en",
    sttLatencyMs: 41235,
    formatLatencyMs: 12345,
    totalMs: 98765,
    finishedAt: new Date(Date.now() - 5 * 3_600_000).toISOString(),
    textChars: 12345,
  },
  tone_styles_list: [
    { id: "srv", display_name: `${LONG_STYLE} (synced from the organisation)`, prompt_text: "p", icon_system_name: null, source: "server" },
    { id: "mine", display_name: LONG_STYLE, prompt_text: "p", icon_system_name: null, source: "custom" },
  ],
  custom_endpoints_list: [{ url: ENDPOINT, model_id: "whisper-large-v3-turbo", label: null }],
  byok_get_status: { has_key: true },
};

/** Each screen, and a text of the data that shows once the screen has read it (the same in both languages). */
export const SCREENS = [
  { name: "home", path: "", ready: "Shift" },
  { name: "history", path: "history", ready: "Supercalifragilisticexpialidocious" },
  { name: "snippets", path: "snippets", ready: "email-signature-for-the-supervisory-board" },
  { name: "dictionary", path: "dictionary", ready: "Kovalenko-Hrytsenko Oleksandra" },
  { name: "dashboard", path: "dashboard", ready: "12,345" },
  { name: "microphone", path: "microphone", ready: "Razer Seiren Mini" },
  { name: "workflows", path: "workflows", ready: "Quarterly investor" },
  { name: "tones", path: "tones", ready: "Formal legal correspondence" },
  { name: "models", path: "models", ready: "inference.eu-central-1" },
  { name: "settings", path: "settings", ready: "kyivpolytechnicinstitute" },
];
