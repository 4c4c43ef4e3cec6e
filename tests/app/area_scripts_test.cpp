// One script per area, run through nuvek-ipc as a process against local peers (area_script.hpp tells the form).
#include "area_script.hpp"
#include "http_test_server.hpp"
#include "keyring_session.hpp"
#include "updater/feed.hpp"
#include "ws_test_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace nuvek::app {
namespace {

using areas::AreaScriptRun;
using areas::run_area_script;
using platform::Json;

// The maker's service on 127.0.0.1, answering by method and target ("POST /v1/me", "GET /v1/stats?period=week");
// every other request gets 404. Records every request.
class AreaServicePeer {
 public:
  struct Seen {
    std::string route;
    std::string authorization;
    Json body;
  };

  explicit AreaServicePeer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    server_.Get(".*", [this](const httplib::Request& q, httplib::Response& r) { answer(q, r); });
    server_.Post(".*", [this](const httplib::Request& q, httplib::Response& r) { answer(q, r); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("service peer: cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~AreaServicePeer() {
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen(const std::string& route) const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.route == route) out.push_back(s);
    return out;
  }

 private:
  void answer(const httplib::Request& q, httplib::Response& r) {
    const std::string route = q.method + " " + q.target;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({route, q.get_header_value("Authorization"), Json::parse(q.body, nullptr, false)});
    }
    auto it = answers_.find(route);
    if (it == answers_.end()) {
      r.status = 404;
      r.set_content("{}", "application/json");
      return;
    }
    r.status = 200;
    r.set_content(it->second, "application/json");
  }

  std::map<std::string, std::string> answers_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

constexpr const char* kAreaToken = "area-session-token-51f0";

const std::map<std::string, std::string>& area_service_answers() {
  static const std::map<std::string, std::string> answers = {
      {"POST /v1/auth/email/login",
       std::string(R"({"session_token":")") + kAreaToken + R"(","expires_at":"2099-01-01T00:00:00Z"})"},
      {"POST /v1/auth/email/resend-verification", "{}"},
      {"GET /v1/me", R"({"email":"ada@example.com","provider":"email","first_name":"Ada","last_name":""})"},
      {"GET /v1/stats?period=week",
       R"({"period":"week","total_words":1200,"avg_wpm":96,"best_wpm":131,"sessions":14,"streak":3,)"
       R"("chart":[{"date":"2026-12-14","words":700,"avg_wpm":90,"sessions":8},)"
       R"({"date":"2026-12-15","words":500,"avg_wpm":104,"sessions":6}]})"},
      {"GET /v1/stats/heatmap?months=3", R"({"days":[{"date":"2026-12-15","words":500,"sessions":6}]})"},
      {"POST /v1/snippets/events", R"({"applied":1,"last_event_id":41})"},
      {"POST /v1/dictionary/events", R"({"applied":1,"last_event_id":17})"},
  };
  return answers;
}

// A run folder of its own: nuvek-ipc's data folder, the XDG folders, no session bus (so no keyring: the session
// and the keys live in memory for the run), and the log on standard error.
class AreaScripts : public testing::Test {
 protected:
  AreaScriptRun base() const {
    AreaScriptRun run;
    run.args = {"--data-dir", data_dir().string()};
    run.env = {{"XDG_CONFIG_HOME", (dir_.path() / "xdg-config").string()},
               {"XDG_DATA_HOME", (dir_.path() / "xdg-data").string()},
               {"XDG_RUNTIME_DIR", (dir_.path() / "xdg-run").string()},
               {"NUVEK_LOG", "info"},
               {"NO_COLOR", "1"},
               {"NUVEK_API_BASE_URL", service_.base_url()}};
    return run;
  }
  std::filesystem::path data_dir() const { return dir_.path() / "d"; }

  nuvek::test::TempDir dir_;
  AreaServicePeer service_{area_service_answers()};
};

TEST_F(AreaScripts, Settings) { run_area_script("settings", base()); }

TEST_F(AreaScripts, StartAtLogin) {
  run_area_script("start-at-login", base());
  // The script turns it on, off and on again: the run's autostart folder holds the entry.
  std::ifstream entry(data_dir() / "autostart" / "nuvek.desktop");
  ASSERT_TRUE(entry.good());
  std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
}

TEST_F(AreaScripts, Hotkey) { run_area_script("hotkey", base()); }

TEST_F(AreaScripts, History) { run_area_script("history", base()); }

TEST_F(AreaScripts, Dictionary) { run_area_script("dictionary", base()); }

TEST_F(AreaScripts, Snippets) {
  run_area_script("snippets", base());
  // The signed-in user's changes reached the service with the session token.
  auto pushed = service_.seen("POST /v1/snippets/events");
  ASSERT_FALSE(pushed.empty());
  for (const auto& p : pushed) EXPECT_EQ(p.authorization, std::string("Bearer ") + kAreaToken);
}

TEST_F(AreaScripts, Workflows) { run_area_script("workflows", base()); }

TEST_F(AreaScripts, ToneStyles) { run_area_script("tone-styles", base()); }

TEST_F(AreaScripts, CustomEndpoints) {
  auto pki = stt::test_support::make_test_pki();
  const auto ca = dir_.path() / "ca.pem";
  std::ofstream(ca) << pki.ca_pem;
  stt::test_support::TestHttpServer endpoint(
      stt::test_support::HttpAnswer{.body = R"({"data":[{"id":"m-1"},{"id":"m-2"}]})"}, &pki);
  auto run = base();
  run.env["NUVEK_EXTRA_CA_FILE"] = ca.string();
  run.vars["endpoint"] = endpoint.base_url();
  run_area_script("custom-endpoints", run);
  auto seen = endpoint.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/models");
}

TEST_F(AreaScripts, Account) {
  run_area_script("account", base());
  auto login = service_.seen("POST /v1/auth/email/login");
  // The request without a password never left.
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body.value("email", ""), "ada@example.com");
}

TEST_F(AreaScripts, Statistics) {
  run_area_script("statistics", base());
  for (const auto& route : {"GET /v1/stats?period=week", "GET /v1/stats/heatmap?months=3"}) {
    auto seen = service_.seen(route);
    ASSERT_EQ(seen.size(), 1u) << route;
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kAreaToken);
  }
}

// A microphone that hears half a second of silence, made with sox as the audio tests make theirs.
std::filesystem::path area_silent_wav(const std::filesystem::path& dir) {
  const auto wav = dir / "silence.wav";
  const std::string cmd = "sox -n -r 16000 -c 1 -b 16 '" + wav.string() + "' trim 0 0.5";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox could not write " + wav.string());
  return wav;
}

// A microphone that hears a steady tone, no speech: its level is above zero from the first buffer, so a script
// can wait until it has been heard. Long enough that a busy machine cannot play it through unobserved.
std::filesystem::path area_tone_wav(const std::filesystem::path& dir) {
  const auto wav = dir / "tone.wav";
  const std::string cmd = "sox -n -r 16000 -c 1 -b 16 '" + wav.string() + "' synth 30 sine 440 vol 0.25";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox could not write " + wav.string());
  return wav;
}

std::string area_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string area_sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

TEST_F(AreaScripts, HotkeyPressedThroughTheSocketHook) {
  auto run = base();
  run.env["NUVEK_VIRTUAL_MIC"] = area_silent_wav(dir_.path()).string();
  run.hotkey_socket = data_dir() / "run" / "hotkey.sock";
  run_area_script("hotkey-keys", run);
}

// The maker's cloud recogniser on a TLS peer and a session restored from the run's own keyring, as a signed-in
// user dictates; the recording is a tone, which the script lets through by turning the voice gate off.
TEST_F(AreaScripts, Engine) {
  if (!nuvek::test::keyring_session_available())
    GTEST_SKIP() << "needs dbus-run-session, gnome-keyring-daemon and secret-tool";
  constexpr const char* kToken = "area-engine-token-2b9e";
  auto pki = stt::test_support::make_test_pki();
  const auto ca = dir_.path() / "ca.pem";
  std::ofstream(ca) << pki.ca_pem;
  using stt::test_support::Step;
  stt::test_support::TestWsServer recogniser(stt::test_support::ServerOptions{
      pki,
      {Step::read(), Step::text(R"({"type":"auth_ok","streaming_upload_enabled":true})"), Step::read(), Step::read(),
       Step::text(R"({"type":"result","text":"Hello from the cloud recogniser."})")}});
  nuvek::test::KeyringSession keyring(dir_.path() / "desktop");
  const auto desktop_log = dir_.path() / "desktop.jsonl";

  auto run = base();
  run.env["NUVEK_API_BASE_URL"] = "https://127.0.0.1:" + std::to_string(recogniser.port());
  run.env["NUVEK_EXTRA_CA_FILE"] = ca.string();
  run.env["NUVEK_VIRTUAL_MIC"] = area_tone_wav(dir_.path()).string();
  run.env["NUVEK_VIRTUAL_DESKTOP_LOG"] = desktop_log.string();
  run.env["NUVEK_CAPTURE_DEVICES"] = "[]";
  std::string command = nuvek::test::keyring_quoted(NUVEK_IPC_BIN);
  for (const auto& a : run.args) command += " " + nuvek::test::keyring_quoted(a);
  run.launcher = keyring.launcher(kToken, "2099-01-01T00:00:00Z", command);
  run_area_script("engine", run);

  // The recogniser was reached with the restored session's token and got the recording as a WAV file, and the
  // text reached the focused application.
  auto session = recogniser.wait_session();
  ASSERT_GE(session.messages.size(), 3u);
  EXPECT_NE(session.messages[0].data.find(kToken), std::string::npos);
  EXPECT_TRUE(session.messages[2].binary);
  EXPECT_EQ(session.messages[2].data.substr(0, 4), "RIFF");
  EXPECT_NE(area_file_text(desktop_log).find("Hello from the cloud recogniser."), std::string::npos)
      << area_file_text(desktop_log);
}

// The model files of the scripted test model, served from 127.0.0.1 under a profile of the run's own.
TEST_F(AreaScripts, SpeechModels) {
  const std::filesystem::path model = std::filesystem::path(SORVEL_TEST_MODELS) / "dynamic";
  httplib::Server files;
  Json profile = {{"id", "area-model"}, {"files", Json::array()}};
  std::map<std::string, std::string> contents;
  for (const char* name : {"preprocessor.onnx", "encoder.onnx", "encoder.onnx.data", "decoder.onnx",
                           "joint_decision.onnx", "vocab.json"}) {
    contents[name] = area_file_text(model / name);
  }
  files.Get(R"(/models/(.+))", [&contents](const httplib::Request& q, httplib::Response& r) {
    auto it = contents.find(q.matches[1].str());
    if (it == contents.end()) {
      r.status = 404;
      return;
    }
    r.set_content(it->second, "application/octet-stream");
  });
  const int port = files.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&files] { files.listen_after_bind(); });
  for (const auto& [name, bytes] : contents) {
    profile["files"].push_back({{"name", name},
                                {"url", "http://127.0.0.1:" + std::to_string(port) + "/models/" + name},
                                {"sha256", area_sha256_hex(bytes)},
                                {"size", bytes.size()}});
  }
  const auto profiles = dir_.path() / "profiles.json";
  std::ofstream(profiles) << Json::array({profile}).dump();

  auto run = base();
  run.env["NUVEK_MODEL_PROFILES"] = profiles.string();
  run_area_script("speech-models", run);
  files.stop();
  serving.join();
}

// A peer per provider, each answering the key test its own way.
TEST_F(AreaScripts, ProviderKeys) {
  using stt::test_support::HttpAnswer;
  using stt::test_support::TestHttpServer;
  TestHttpServer openai(HttpAnswer{.status = 400, .body = R"({"error":{"message":"'file' is a required property"}})"});
  TestHttpServer anthropic(HttpAnswer{.status = 401, .body = R"({"type":"error"})"});
  TestHttpServer deepgram(HttpAnswer{.status = 400, .body = R"({"err_msg":"Project is disabled."})"});
  TestHttpServer elevenlabs(HttpAnswer{.status = 503, .body = "{}"});
  auto run = base();
  run.env["NUVEK_OPENAI_BASE_URL"] = openai.base_url();
  run.env["NUVEK_ANTHROPIC_BASE_URL"] = anthropic.base_url();
  run.env["NUVEK_DEEPGRAM_BASE_URL"] = deepgram.base_url();
  run.env["NUVEK_ELEVENLABS_BASE_URL"] = elevenlabs.base_url();
  run_area_script("provider-keys", run);
  // The stored key was tested as stored, trimmed; the candidates as given.
  auto tested = openai.requests();
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0].header("authorization").value_or(""), "Bearer sk-area-openai");
  for (const auto* peer : {&anthropic, &deepgram, &elevenlabs}) EXPECT_EQ(peer->requests().size(), 1u);
}

// The update feed on 127.0.0.1 offers a package signed with the run's own key; the package comes without a
// length, so no progress is reported before "ready".
TEST_F(AreaScripts, Updates) {
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  auto b64 = [](const unsigned char* bytes, size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
  };
  const std::string package = "the next Nuvek, as a package of bytes";
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                       sk.data());

  httplib::Server feed;
  const int port = feed.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  Json platforms = Json::object();
  platforms[std::string(updater::build_target()) + "-" + std::string(updater::build_arch())] =
      Json{{"url", base_url + "/pkg"}, {"signature", b64(sig.data(), sig.size())}};
  const std::string offer = Json{
      {"version", "99.0.0"},
      {"notes", "fixes"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms", platforms}}.dump();
  // The check start-up makes shortly after start finds nothing; every later one finds the offer.
  std::atomic<int> feed_requests{0};
  feed.Get("/feed", [&offer, &feed_requests](const httplib::Request&, httplib::Response& r) {
    if (feed_requests++ == 0) {
      r.status = 204;
      return;
    }
    r.set_content(offer, "application/json");
  });
  feed.Get("/pkg", [&package](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/octet-stream", [&package](size_t offset, httplib::DataSink& sink) {
      if (offset < package.size())
        sink.write(package.data() + offset, package.size() - offset);
      else
        sink.done();
      return true;
    });
  });
  std::thread serving([&feed] { feed.listen_after_bind(); });

  auto run = base();
  run.env["NUVEK_UPDATE_FEED"] = base_url + "/feed";
  run.env["NUVEK_UPDATE_PUBKEY"] = b64(pk.data(), pk.size());
  run_area_script("updates", run);
  feed.stop();
  serving.join();

  // The install stored the verified package (this machine runs no installer).
  std::optional<std::filesystem::path> stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir()))
    if (e.path().filename() == "nuvek-update-99.0.0.bin") stored = e.path();
  ASSERT_TRUE(stored) << "no stored package under " << data_dir();
  EXPECT_EQ(area_file_text(*stored), package);
}

}  // namespace
}  // namespace nuvek::app
