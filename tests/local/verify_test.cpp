/*
 * The tests install six small files in a temporary folder, change the files or the verification
 * marker beside them, and check whether the profile counts as verified, not downloaded or in need
 * of repair. Verification first checks the folder's entries, then accepts a marker whose recorded
 * metadata still matches, and otherwise hashes the files and writes a new marker. Several tests
 * swap in other bytes of the same length: the outcome then tells whether hashing took place. The
 * last tests cover the wording of repair reasons, the check of a single file and the lock for each
 * profile.
 */
#include "support.hpp"

#include "platform/file_meta.hpp"
#include "local/verify_internal.hpp"

#include <nlohmann/json.hpp>
#include <sorvel/model.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvek::local {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

// Closes every repair reason. It brings its own full stop, so the expected texts below end without
// one.
constexpr std::string_view kTail = ". Delete the profile and download it again.";

// A freshly installed profile that has not been verified: `marker` is only a path here, and no
// file stands there until a test or a verification writes it. The later members are built from the
// earlier ones, so their order matters.
struct Installed {
  TempDir t;
  ProfileDescriptor d = testing::install_small_profile(t.path());
  fs::path dir = t.path() / d.id;
  fs::path marker = dir / kVerifiedMarkerName;
};

// Sets access and modification time to a whole second, so the nanosecond value in the marker can
// be predicted.
void set_mtime(const fs::path& file, time_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(VerifyProfileInstall, AFullPassWritesTheCompactMarkerInDescriptorOrder) {
  Installed p;
  EXPECT_EQ(verify_profile_install(p.dir, p.d), InstallVerification::verified());
  std::string text = read_file(p.marker);
  // No value in this marker contains a space, so a space or line break could only come from
  // indented output.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  // The ordered type keeps the keys as they stand in the file; plain nlohmann::json sorts them and
  // would hide a wrong order.
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "descriptor_id", "files"}));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["descriptor_id"], p.d.id);
  ASSERT_EQ(doc["files"].size(), p.d.files.size());
  for (size_t i = 0; i < p.d.files.size(); ++i) {
    const auto& f = doc["files"][i];
    std::vector<std::string> fkeys;
    for (auto it = f.begin(); it != f.end(); ++it) fkeys.push_back(it.key());
    EXPECT_EQ(fkeys, (std::vector<std::string>{"name", "sha256", "expected_size", "observed_size", "modified_ns",
                                               "change_token"}));
    EXPECT_EQ(f["name"], p.d.files[i].name);
    EXPECT_EQ(f["sha256"], p.d.files[i].sha256);
    EXPECT_EQ(f["expected_size"], p.d.files[i].size);
    EXPECT_EQ(f["observed_size"], p.d.files[i].size);
    // Current times in nanoseconds are beyond 2^53, where a reader that stores numbers as doubles
    // would lose digits; a string stays exact.
    EXPECT_TRUE(f["modified_ns"].is_string());
    EXPECT_THAT(f["change_token"].get<std::string>(), ::testing::MatchesRegex("[0-9]+:[0-9]+"));
  }
}

TEST(VerifyProfileInstall, ACurrentMarkerIsTrustedWithoutHashing) {
  // Files whose content does not match the descriptor, with a marker of their current metadata: only a
  // verification that skips hashing can call this verified.
  Installed p;
  write_file(p.dir / "decoder.onnx", "DECODER");  // same size, other bytes
  // Collecting fingerprints does not compare contents, so it succeeds although decoder.onnx no
  // longer has the described digest.
  auto fresh = collect_file_fingerprints(p.dir, p.d);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(write_verified_marker(p.dir, *fresh));
  std::string before = read_file(p.marker);
  EXPECT_EQ(verify_profile_install(p.dir, p.d), InstallVerification::verified());
  EXPECT_EQ(read_file(p.marker), before);
}

TEST(VerifyProfileInstall, RightAfterARecordedInstallTheMarkerDecidesUntilAFileChanges) {
  // The download checked each file itself; its marker is trusted as long as the metadata stays the same. Bytes
  // that differ from the descriptor show that nothing was hashed.
  Installed p;
  write_file(p.dir / "decoder.onnx", "DECODER");
  ASSERT_TRUE(record_verified_install(p.dir, p.d));
  EXPECT_TRUE(verify_profile_install(p.dir, p.d).is_verified());
  // Again seven bytes, but the write changes the file's metadata. The marker no longer matches,
  // the files are hashed, and the wrong content comes to light.
  write_file(p.dir / "decoder.onnx", "Decoder");
  EXPECT_EQ(verify_profile_install(p.dir, p.d).kind(), InstallVerification::Kind::NeedsRepair);
}

TEST(RecordVerifiedInstall, RefusesAFolderWithUnexpectedEntries) {
  Installed p;
  // A leftover partial file must stop the recording before a marker exists, as that marker would
  // vouch for an unclean folder.
  write_file(p.dir / "vocab.json.part", "x");
  auto r = record_verified_install(p.dir, p.d);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("contains unexpected file"));
  EXPECT_FALSE(fs::exists(p.marker));
}

TEST(VerifyProfileInstall, WhatAPreparationOfTheEncoderLeavesIsNoForeignFile) {
  // What a preparation leaves, finished or cut off at any step, beside a folder verified with or without it:
  // the load judges those files by their own stamp, so they never send the user to download the model again.
  Installed p;
  ASSERT_TRUE(record_verified_install(p.dir, p.d));
  // The files pile up: each round adds one name and leaves the earlier ones, so the folder holds
  // all of them at the end.
  for (std::string_view name : sorvel::kPreparedEncoderFiles) {
    write_file(p.dir / name, "x");
    EXPECT_TRUE(record_verified_install(p.dir, p.d)) << name;
    EXPECT_EQ(verify_profile_install(p.dir, p.d), InstallVerification::verified()) << name;
  }
  // Without a marker the files must be hashed, so this covers the other path with all the prepared
  // files present.
  fs::remove(p.marker);
  EXPECT_EQ(verify_profile_install(p.dir, p.d), InstallVerification::verified()) << "after a full hash pass";
  // Only the exact listed names are accepted; a similar name still counts as unexpected.
  write_file(p.dir / "encoder.prepared.onnx.part", "x");
  EXPECT_THAT(verify_profile_install(p.dir, p.d).reason(), HasSubstr("contains unexpected file"));
}

TEST(VerifyProfileInstall, ATouchedFileIsHashedAgainAndTheMarkerRewritten) {
  Installed p;
  ASSERT_TRUE(verify_profile_install(p.dir, p.d).is_verified());
  // A parsed copy from before the touch, needed because the next verification replaces the marker
  // file.
  auto old_marker = *parse_verified_install(read_file(p.marker));
  set_mtime(p.dir / "encoder.onnx", 1'600'000'000);
  EXPECT_TRUE(verify_profile_install(p.dir, p.d).is_verified());
  auto new_marker = parse_verified_install(read_file(p.marker));
  ASSERT_TRUE(new_marker);
  // Index 1 is encoder.onnx, the second file of the descriptor: 1600000000 seconds times 10^9
  // gives this string.
  EXPECT_EQ(new_marker->files[1].modified_ns, "1600000000000000000");
  // The touch changes the token along with the time, while the entry of the untouched first file
  // stays equal.
  EXPECT_NE(new_marker->files[1].change_token, old_marker.files[1].change_token);
  EXPECT_EQ(new_marker->files[0], old_marker.files[0]);
}

TEST(VerifyProfileInstall, AnUnusableMarkerForcesAHashPassAndIsReplaced) {
  // A different version, a different profile, a missing field, a wrong type and a wrong top-level
  // shape. In the fourth case 12 is the true size of "encoder data", so only its being a string
  // makes the marker unusable.
  const std::vector<std::function<void(nlohmann::json&)>> spoil = {
      [](nlohmann::json& m) { m["version"] = 2; },
      [](nlohmann::json& m) { m["descriptor_id"] = "other"; },
      [](nlohmann::json& m) { m["files"][0].erase("change_token"); },
      [](nlohmann::json& m) { m["files"][2]["observed_size"] = "12"; },
      [](nlohmann::json& m) { m = nlohmann::json::array(); },
  };
  for (size_t i = 0; i < spoil.size(); ++i) {
    // A new install for each round keeps one spoiled marker from affecting the next.
    Installed p;
    ASSERT_TRUE(verify_profile_install(p.dir, p.d).is_verified());
    std::string good = read_file(p.marker);
    auto doc = nlohmann::json::parse(good);
    spoil[i](doc);
    write_file(p.marker, doc.dump());
    EXPECT_TRUE(verify_profile_install(p.dir, p.d).is_verified()) << i;
    auto rewritten = parse_verified_install(read_file(p.marker));
    ASSERT_TRUE(rewritten) << i;
    EXPECT_EQ(rewritten->version, 1U);
    // The profile files were not touched, so the new marker must equal the one from before the
    // damage.
    EXPECT_EQ(*rewritten, *parse_verified_install(good)) << i;
  }
  Installed garbage;
  write_file(garbage.marker, "not json at all");
  EXPECT_TRUE(verify_profile_install(garbage.dir, garbage.d).is_verified());
  EXPECT_TRUE(parse_verified_install(read_file(garbage.marker)));
}

// The marker is read with the profile's lock held. What stands under its name must be a small regular file: a
// link is not followed and an oversized file is not read, so neither can vouch for files that changed.
TEST(VerifyProfileInstall, OnlyASmallRegularFileCountsAsTheMarker) {
  struct Case {
    const char* name;
    std::function<void(const Installed&, const std::string& current)> place;
  };
  const std::vector<Case> cases = {
      {"a link to a current marker",
       [](const Installed& p, const std::string& current) {
         // The target lies outside the profile folder. Inside, it would be an unexpected file and
         // lead to NeedsRepair for another reason.
         write_file(p.t.path() / "elsewhere.json", current);
         ASSERT_EQ(::symlink((p.t.path() / "elsewhere.json").c_str(), p.marker.c_str()), 0);
       }},
      {"a current marker padded past the size limit",
       [](const Installed& p, const std::string& current) {
         // Adds 2 MiB of spaces. JSON allows trailing white space, so the text still parses and
         // only its size rules it out.
         write_file(p.marker, current + std::string(2 << 20, ' '));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed p;
    write_file(p.dir / "decoder.onnx", "DECODER");  // same size, other bytes: only hashing notices
    auto fresh = collect_file_fingerprints(p.dir, p.d);
    ASSERT_TRUE(fresh);
    // The marker's content matches the files' metadata, so believing it would give "verified";
    // NeedsRepair shows that it was ignored and the files were hashed.
    c.place(p, serialize_verified_install(*fresh));
    EXPECT_EQ(verify_profile_install(p.dir, p.d).kind(), InstallVerification::Kind::NeedsRepair);
  }
}

TEST(VerifyProfileInstall, AFifoUnderTheMarkersNameNeitherBlocksNorCounts) {
  Installed p;
  ASSERT_EQ(::mkfifo(p.marker.c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits for a writer. Verification runs on its own thread so
  // that this thread can notice such a hang.
  auto run = std::async(std::launch::async, [&] { return verify_profile_install(p.dir, p.d); });
  // The destructor of a future from std::async waits for its task, so failing here with the reader
  // still stuck would hang the test as well.
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the blocked reader go so that the test can end.
    int fd = ::open(p.marker.c_str(), O_WRONLY | O_NONBLOCK);
    // Opening and closing the write end wakes the reader and gives it end of file.
    if (fd >= 0) ::close(fd);
    FAIL() << "verification blocked on the FIFO";
  }
  EXPECT_TRUE(run.get().is_verified());
  auto meta = platform::entry_meta(p.marker);
  ASSERT_TRUE(meta);
  // The FIFO was replaced by a regular file, not written into.
  EXPECT_EQ(meta->kind, platform::EntryKind::File);
  EXPECT_TRUE(parse_verified_install(read_file(p.marker)));
}

TEST(VerifyProfileInstall, AFlippedByteFailsTheDigestAndLeavesTheMarker) {
  Installed p;
  ASSERT_TRUE(verify_profile_install(p.dir, p.d).is_verified());
  std::string marker = read_file(p.marker);
  // Five bytes like "joint", so the size check passes and the digest decides.
  write_file(p.dir / "joint_decision.onnx", "joinT");
  auto r = verify_profile_install(p.dir, p.d);
  ASSERT_EQ(r.kind(), InstallVerification::Kind::NeedsRepair);
  EXPECT_EQ(r.reason(), "Parakeet profile " + p.d.id + " file " + (p.dir / "joint_decision.onnx").string() +
                            " failed SHA-256 verification" + std::string(kTail));
  // The old marker may stay: its metadata for this file is out of date, so it cannot vouch for the
  // changed bytes.
  EXPECT_EQ(read_file(p.marker), marker);
}

TEST(VerifyProfileInstall, ReportsWhatIsWrongWithTheFolder) {
  // The reason is a function because the expected text contains paths that are known only once the
  // case has its own temporary folder.
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& dir)> damage;
    std::function<std::string(const fs::path& root, const fs::path& dir)> reason;
  };
  const std::string id(kCurrentProfileId);
  const std::vector<Case> cases = {
      {"truncated vocabulary", [](const fs::path&, const fs::path& dir) { write_file(dir / "vocab.json", "{}"); },
       [](const fs::path&, const fs::path& dir) {
         // The installed vocabulary {"0":"<unk>"} has 13 bytes and the replacement {} has 2; the
         // size is reported before any digest.
         return (dir / "vocab.json").string() + " has size 2, expected 13" + std::string(kTail);
       }},
      {"leftover partial download",
       [](const fs::path&, const fs::path& dir) { write_file(dir / "encoder.onnx.data.part", "x"); },
       [id](const fs::path&, const fs::path& dir) {
         return "Parakeet profile " + id + " contains unexpected file " + (dir / "encoder.onnx.data.part").string() +
                std::string(kTail);
       }},
      {"stray temporary marker",
       [](const fs::path&, const fs::path& dir) {
         // Only the marker's final name is accepted in the folder, not a temporary file left from
         // writing it.
         write_file(dir / ".nuvek-verified-install-0b0e7f4e-8a0c-4b4e-9d8e-0c1f2a3b4c5d.tmp", "{}");
       },
       [id](const fs::path&, const fs::path& dir) {
         return "Parakeet profile " + id + " contains unexpected file " +
                (dir / ".nuvek-verified-install-0b0e7f4e-8a0c-4b4e-9d8e-0c1f2a3b4c5d.tmp").string() +
                std::string(kTail);
       }},
      {"name differing in case", [](const fs::path&, const fs::path& dir) { write_file(dir / "Vocab.json", "x"); },
       [id](const fs::path&, const fs::path& dir) {
         // Names are compared with case, so this is an extra entry and not a second spelling of
         // vocab.json.
         return "Parakeet profile " + id + " contains unexpected file " + (dir / "Vocab.json").string() +
                std::string(kTail);
       }},
      {"non-UTF-8 name", [](const fs::path&, const fs::path& dir) { write_file(dir / "bad\xff", "x"); },
       [id](const fs::path&, const fs::path&) {
         // The one reason here that gives no path, since the name cannot be shown as UTF-8 text.
         return "Parakeet profile " + id + " contains a non-UTF-8 entry" + std::string(kTail);
       }},
      {"missing file", [](const fs::path&, const fs::path& dir) { fs::remove(dir / "decoder.onnx"); },
       [id](const fs::path&, const fs::path& dir) {
         return "Parakeet profile " + id + " required file " + (dir / "decoder.onnx").string() + " is missing" +
                std::string(kTail);
       }},
      {"file is a link",
       [](const fs::path& root, const fs::path& dir) {
         // The real file moves out of the profile folder with its bytes intact, so the link itself
         // is the only thing wrong.
         fs::rename(dir / "decoder.onnx", root / "decoder.onnx");
         fs::create_symlink(root / "decoder.onnx", dir / "decoder.onnx");
       },
       [id](const fs::path&, const fs::path& dir) {
         return "Parakeet profile " + id + " required file " + (dir / "decoder.onnx").string() +
                " is a symbolic link, not a regular file" + std::string(kTail);
       }},
      {"file is a folder",
       [](const fs::path&, const fs::path& dir) {
         fs::remove(dir / "decoder.onnx");
         fs::create_directory(dir / "decoder.onnx");
       },
       [id](const fs::path&, const fs::path& dir) {
         return "Parakeet profile " + id + " required file " + (dir / "decoder.onnx").string() +
                " is not a regular file" + std::string(kTail);
       }},
      {"folder is a link to a good copy",
       [](const fs::path& root, const fs::path& dir) {
         // The copy holds a complete profile, so the refusal comes from the link and not from the
         // contents.
         fs::rename(dir, root / "copy");
         fs::create_directory_symlink(root / "copy", dir);
       },
       [](const fs::path&, const fs::path& dir) {
         return dir.string() + " is not a regular directory" + std::string(kTail);
       }},
      {"folder is a file",
       [](const fs::path&, const fs::path& dir) {
         fs::remove_all(dir);
         write_file(dir, "x");
       },
       [](const fs::path&, const fs::path& dir) {
         return dir.string() + " is not a regular directory" + std::string(kTail);
       }},
  };
  for (const auto& c : cases) {
    Installed p;
    c.damage(p.t.path(), p.dir);
    auto r = verify_profile_install(p.dir, p.d);
    ASSERT_EQ(r.kind(), InstallVerification::Kind::NeedsRepair) << c.name;
    EXPECT_EQ(r.reason(), c.reason(p.t.path(), p.dir)) << c.name;
    // symlink_status follows links in the parent folders, so for the linked folder this looks
    // inside the copy and shows that nothing was written there either.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.marker))) << c.name << ": nothing is written for a broken profile";
  }
}

TEST(VerifyProfileInstall, NoFolderIsNotDownloadedAndCreatesNothing) {
  TempDir t;
  // Uses a built-in descriptor without installing its files: a missing folder is answered before
  // any file is looked at.
  auto d = *find_profile_descriptor(kCurrentProfileId);
  EXPECT_EQ(verify_profile_install(t.path() / d.id, d), InstallVerification::not_downloaded());
  EXPECT_FALSE(fs::exists(t.path() / d.id));
}

TEST(VerifyProfileInstall, DigestsMatchingButTheMarkerNotWritableNeedsRepair) {
  // The marker's place is taken by a folder with content, so the rename over it fails.
  Installed p;
  // write_file creates the parent folders, which turns the marker's own path into a folder that is
  // not empty.
  write_file(p.marker / "inside", "x");
  auto r = verify_profile_install(p.dir, p.d);
  ASSERT_EQ(r.kind(), InstallVerification::Kind::NeedsRepair);
  EXPECT_THAT(r.reason(), StartsWith("Parakeet profile " + p.d.id + ", could not persist its verification marker: "));
  EXPECT_THAT(r.reason(), EndsWith(std::string(kTail)));
  // The detail's own final full stop must be dropped before the closing sentence adds its own.
  EXPECT_THAT(r.reason(), ::testing::Not(HasSubstr("..")));
  for (const auto& e : fs::directory_iterator(p.dir)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << "the temporary file is removed";
  }
}

TEST(VerifyProfileInstall, AReadOnlyFolderWithAStaleMarkerNeedsRepair) {
  Installed p;
  ASSERT_TRUE(verify_profile_install(p.dir, p.d).is_verified());
  // Makes the marker stale, so verification has to hash and then write. With a current marker
  // nothing would need writing and the frozen folder would go unnoticed.
  set_mtime(p.dir / "vocab.json", 1'500'000'000);
  // An immutable folder takes no new entries, even from root, whom permission bits would not stop.
  testing::Immutable frozen(p.dir);
  if (!frozen.on()) GTEST_SKIP() << "the file system cannot make a folder immutable here";
  auto r = verify_profile_install(p.dir, p.d);
  ASSERT_EQ(r.kind(), InstallVerification::Kind::NeedsRepair);
  EXPECT_THAT(r.reason(), HasSubstr("could not persist its verification marker: "));
}

TEST(RepairReason, DropsTrailingFullStopsBeforeTheClosingSentence) {
  EXPECT_EQ(repair_reason("broken"), "broken" + std::string(kTail));
  EXPECT_EQ(repair_reason("broken..."), "broken" + std::string(kTail));
  // Only full stops at the end are removed; the one inside "a.b" stays.
  EXPECT_EQ(repair_reason("a.b."), "a.b" + std::string(kTail));
}

TEST(HashFileSha256, KeepsAGoodFileAndDeletesABadOne) {
  TempDir t;
  fs::path f = t.path() / "f";
  write_file(f, "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(hash_file_sha256(f, 3, abc), true);
  EXPECT_TRUE(fs::exists(f));

  EXPECT_EQ(hash_file_sha256(f, 3, std::string(64, '0')), false);
  EXPECT_FALSE(fs::exists(f)) << "a digest mismatch deletes the file";

  write_file(f, "abc");
  // The digest is right and only the expected size of 4 is wrong for the 3 bytes, so the size
  // alone is enough to reject the file.
  EXPECT_EQ(hash_file_sha256(f, 4, abc), false);
  EXPECT_FALSE(fs::exists(f)) << "a size mismatch deletes the file";

  // The call before deleted the file. A file that cannot be read is an error, distinct from false,
  // which means it was checked and rejected.
  auto missing = hash_file_sha256(f, 3, abc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(ProfileLock, OneMutexPerFolderAndId) {
  // The same folder and id give the same lock object, and changing either one gives another. Two
  // users of a profile exclude each other only if they pass the same pair.
  auto a = profile_lock("/m/x", "x");
  EXPECT_EQ(a, profile_lock("/m/x", "x"));
  EXPECT_NE(a, profile_lock("/m/x", "y"));
  EXPECT_NE(a, profile_lock("/m/y", "x"));
}

}  // namespace
}  // namespace nuvek::local
