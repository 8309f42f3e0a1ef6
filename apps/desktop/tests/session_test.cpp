// The login session file and its restore at start-up: exact bytes, owner-only modes, bad files that
// sign the process out without losing the file, and the errors the sign-in and sign-out commands see.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "home_fixture.hpp"
#include "host/app/app_state.hpp"
#include "host/settings/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop_test;
using halvex_desktop::AppState;
using halvex_desktop::session::AuthSession;
using halvex_desktop::session::StoredAuthSession;
namespace session = halvex_desktop::session;

// The quotes in the token and the accent in the e-mail make the expected bytes cover both JSON
// escaping and UTF-8 text.
const StoredAuthSession kStored{"https://api.example/", "usk_\"secret\"", "u-1", "zé@example.com"};
// The layout is fixed to the byte: two-space indent, fields in this order, quotes escaped, the
// accented letter written as it is, and no newline after the closing brace.
const std::string kStoredBytes =
    "{\n"
    "  \"api_url\": \"https://api.example/\",\n"
    "  \"usk_token\": \"usk_\\\"secret\\\"\",\n"
    "  \"user_id\": \"u-1\",\n"
    "  \"email\": \"zé@example.com\"\n"
    "}";

class SessionFile : public FreshHome {
 protected:
  fs::path path() const { return config() / "desktop-session.json"; }
};

TEST_F(SessionFile, SavedOwnerOnlyInFieldOrderAndReadBack) {
  ::umask(0);  // a file created with the usual defaults would come out world-readable
  auto saved = session::save_auth_session(kStored);
  ::umask(022);
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(file_bytes(path()), kStoredBytes);
  EXPECT_EQ(mode_of(path()), 0600);
  EXPECT_EQ(mode_of(config()), 0700);
  // Saving a session also leaves the spaces directory in place, closed to others like its parent.
  EXPECT_EQ(mode_of(spaces()), 0700);

  auto loaded = session::load_auth_session();
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(*loaded, kStored);
  // to_json gives the same four fields as the file, but on one line without spaces.
  EXPECT_EQ(session::to_json(session::session_from_stored(kStored)),
            R"({"api_url":"https://api.example/","usk_token":"usk_\"secret\"","user_id":"u-1","email":"zé@example.com"})");
}

TEST_F(SessionFile, SavingOverALooseFileTightensItAndDropsExtraKeys) {
  // The keys are out of order, one is unknown and the mode is 0644. Loading accepts all that;
  // saving must then write its own four fields in its own order and must not inherit the mode of
  // the file it replaces.
  put_file(path(), R"({"email":"zé@example.com","extra":[1],"user_id":"u-1","usk_token":"usk_\"secret\"","api_url":"https://api.example/"})",
           0644);
  auto loaded = session::load_auth_session();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, kStored);
  ASSERT_TRUE(session::save_auth_session(**loaded));
  EXPECT_EQ(file_bytes(path()), kStoredBytes);
  EXPECT_EQ(mode_of(path()), 0600);
}

TEST_F(SessionFile, SaveErrorsNameThePath) {
  // With a plain file at .config the directory cannot be made, so the first step of the save
  // fails. Once that file is gone the directory can be made and the failure moves on to the write,
  // which has its own message.
  put_file(home() / ".config", "not a directory");
  auto blocked = session::save_auth_session(kStored);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().outermost(), "criar " + config().string());

  fs::remove(home() / ".config");
  fs::create_directories(path() / "occupied");  // a directory where the file belongs
  auto unwritable = session::save_auth_session(kStored);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().outermost(), "escrever " + path().string());
  EXPECT_TRUE(fs::is_directory(path() / "occupied"));
}

TEST_F(SessionFile, ClearRemovesTheFileAndToleratesItsAbsence) {
  EXPECT_TRUE(session::clear_auth_session());
  ASSERT_TRUE(session::save_auth_session(kStored));
  EXPECT_TRUE(session::clear_auth_session());
  EXPECT_FALSE(fs::exists(path()));
  auto loaded = session::load_auth_session();
  ASSERT_TRUE(loaded);
  // The outer result says the read went well and the inner optional that there is no session: an
  // absent file is not an error.
  EXPECT_FALSE(*loaded);

  // The directory needs something inside it, because an ordinary remove call would take away an
  // empty one and the clear would succeed.
  fs::create_directories(path() / "occupied");
  auto refused = session::clear_auth_session();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), "remover " + path().string());
}

// Start-up with what the file holds.
struct StartCase {
  // Also the suffix of the generated test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  std::string name;
  std::optional<std::string> file;  // nothing: no session file
  // What the state must hold after start-up; nothing means that it starts signed out.
  std::optional<AuthSession> session;
  std::vector<std::string> log;  // {path}: the session file
};

// googletest calls this to show the parameter, which would otherwise be printed as raw bytes.
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class SessionRestore : public SessionFile, public testing::WithParamInterface<StartCase> {};

TEST_P(SessionRestore, SignsInOnlyFromAWholeSessionAndKeepsTheFile) {
  const StartCase& c = GetParam();
  if (c.file) put_file(path(), *c.file, 0600);
  // The capture has to be in place before the state is created, since the messages under test are
  // logged during create().
  LogCapture log;
  const auto state = AppState::create();

  EXPECT_EQ(state->session.read(), c.session);
  std::vector<std::string> expected;
  for (std::string line : c.log) {
    // The sandbox path is known only while a test runs, so the table holds a placeholder; 6 is the
    // length of "{path}".
    if (const auto at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, path().string());
    expected.push_back(line);
  }
  // The whole list is compared, so an extra message fails a case just as a missing one does.
  EXPECT_EQ(log.messages(), expected);
  if (c.file) {
    EXPECT_EQ(file_bytes(path()), c.file) << "a bad file must be left for the user";
  }
  EXPECT_FALSE(state->quitting.load());
  EXPECT_FALSE(state->background_notice_sent.load());
  EXPECT_FALSE(state->tray_available.load());
  ASSERT_NE(state->sync, nullptr);
  EXPECT_TRUE(state->sync->snapshot_all().empty()) << "a restored session starts nothing by itself";
  EXPECT_NE(state->http, nullptr);
}

const std::string kParseWarn = "WARN ⚠️  sessão em disco inválida ou ilegível: parse sessão {path}";

// Unknown keys are accepted, but each of the four fields must be there once and be a string. The
// array case is refused although it holds the four values in the right order, and the repeated key
// is refused instead of letting the last one win. Bytes that are not UTF-8 fail a step earlier, in
// the read, so that warning says "ler" and not "parse".
INSTANTIATE_TEST_SUITE_P(
    Table, SessionRestore,
    testing::Values(
        StartCase{"NoFile", std::nullopt, std::nullopt, {}},
        StartCase{"Whole", kStoredBytes, session::session_from_stored(kStored),
                  {"INFO 🔐 Sessão restaurada a partir do disco"}},
        StartCase{"ExtraKey",
                  R"({"api_url":"a","usk_token":"t","user_id":"u","email":"e","remember":true})",
                  AuthSession{"a", "t", "u", "e"},
                  {"INFO 🔐 Sessão restaurada a partir do disco"}},
        StartCase{"Empty", "", std::nullopt, {kParseWarn}},
        StartCase{"NotJson", "{\"api_url\":", std::nullopt, {kParseWarn}},
        StartCase{"NotAnObject", R"(["a","t","u","e"])", std::nullopt, {kParseWarn}},
        StartCase{"EmailIsANumber", R"({"api_url":"a","usk_token":"t","user_id":"u","email":7})", std::nullopt,
                  {kParseWarn}},
        StartCase{"EmailIsNull", R"({"api_url":"a","usk_token":"t","user_id":"u","email":null})", std::nullopt,
                  {kParseWarn}},
        StartCase{"NoUserId", R"({"api_url":"a","usk_token":"t","email":"e"})", std::nullopt, {kParseWarn}},
        StartCase{"RepeatedKey", R"({"api_url":"a","usk_token":"t","user_id":"u","email":"e","usk_token":"x"})",
                  std::nullopt, {kParseWarn}},
        StartCase{"NotUtf8", "{\"api_url\":\"\xff\",\"usk_token\":\"t\",\"user_id\":\"u\",\"email\":\"e\"}",
                  std::nullopt, {"WARN ⚠️  sessão em disco inválida ou ilegível: ler {path}"}}),
    [](const auto& info) { return info.param.name; });

// The legacy migration runs once per process, so this start needs a process of its own: the
// death-test machinery re-runs this one test in a fresh child.
TEST_F(SessionFile, ALegacySessionIsRestoredOnTheStartThatMigratesIt) {
  // A plain fork would inherit a migration that another test had already run. In this style the
  // child runs the test from its beginning, so the legacy file below is written again in the
  // child's own home.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  put_file(legacy() / "session.json", kStoredBytes, 0644);
  // The child exits with 0 only if the session was restored, the new file has the same bytes with
  // mode 0600 although the legacy one was 0644, and the legacy file is unchanged.
  EXPECT_EXIT(
      {
        const bool restored = AppState::create()->session.read() == session::session_from_stored(kStored);
        const bool copied = file_bytes(path()) == kStoredBytes && mode_of(path()) == 0600;
        const bool legacy_kept = file_bytes(legacy() / "session.json") == kStoredBytes;
        // The child leaves by exit, past the test main's clean-up, so it removes its sandbox itself.
        const fs::path sandbox = home().parent_path().parent_path();
        if (sandbox.filename().string().starts_with("halvex-test-")) fs::remove_all(sandbox);
        std::exit(restored && copied && legacy_kept ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
