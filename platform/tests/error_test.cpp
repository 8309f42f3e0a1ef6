/*
 * Checks how an Error keeps its message chain, its typed or errno root, and its path through
 * Result. The two parsers give the propagation test an inner call that fails and an outer one that
 * adds context. Messages are read in two forms: "{}" gives the outermost text alone, "{:#}" joins
 * the chain with colons from the outside in.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace platform {
namespace {

struct FakeHttpError {
  int status;
};

Result<int> parse_port(std::string_view text) {
  if (text == "80") return 80;
  return fail(fmt::format("porta inválida {}", text));
}

Result<int> load_port(std::string_view text) {
  // A failure returns from load_port here with the context added, so the next line runs only with
  // a port: "80" gives 81, "x" gives "ler config: porta inválida x".
  HX_TRY(int port, context(parse_port(text), "ler config"));
  return port + 1;
}

TEST(ErrorTest, PlainFormIsOutermostAndAlternateJoinsOutermostFirst) {
  Error e("root cause");
  EXPECT_EQ(fmt::format("{}", e), "root cause");
  EXPECT_EQ(fmt::format("{:#}", e), "root cause");
  e.add_context("inner").add_context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: inner: root cause");
  EXPECT_EQ(e.root_message(), "root cause");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "inner", "root cause"}));
}

TEST(ErrorTest, TypedRootSurvivesContext) {
  auto e = Error::with_cause(FakeHttpError{503}, "HTTP 503: busy").add_context("manifest send");
  // Added context must leave the typed cause reachable, since callers branch on its type and not
  // on the text.
  ASSERT_TRUE(e.root_is<FakeHttpError>());
  EXPECT_EQ(e.root_as<FakeHttpError>()->status, 503);
  EXPECT_FALSE(e.root_is<int>());
  EXPECT_EQ(fmt::format("{:#}", e), "manifest send: HTTP 503: busy");
  EXPECT_FALSE(Error("plain").root_is<FakeHttpError>());
}

TEST(ErrorTest, ErrnoKeepsItsCode) {
  auto e = Error::from_errno(ENOENT).add_context("ler /x");
  EXPECT_EQ(e.os_errno(), ENOENT);
  EXPECT_EQ(e.outermost(), "ler /x");
  EXPECT_EQ(e.full(), "ler /x: o ficheiro ou a pasta não existe");
  // 0 is the answer when no errno is at the root.
  EXPECT_EQ(Error("x").os_errno(), 0);
}

// Under the app's own texts a person reads Portuguese, never an errno number; an errno without a
// text of ours keeps the system's own.
TEST(ErrorTest, ErrnoTextsArePortugueseWithoutTheirNumber) {
  const std::pair<int, std::string_view> cases[] = {
      {EACCES, "permissão negada"},     {EISDIR, "é uma pasta"},
      {ENOSPC, "não há espaço livre no disco"}, {ECONNREFUSED, "ligação recusada"},
      {ELOOP, "demasiados níveis de ligações simbólicas"}, {EOWNERDEAD, std::strerror(EOWNERDEAD)},
  };
  for (const auto& [value, text] : cases) {
    const Error e = Error::from_errno(value);
    EXPECT_EQ(e.root_message(), text) << value;
    EXPECT_EQ(e.root_message().find("os error"), std::string::npos) << value;
    EXPECT_EQ(e.os_errno(), value);
  }
}

TEST(ErrorTest, TryPropagatesAndContextOnlyTouchesFailures) {
  auto good = load_port("80");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 81);
  auto bad = load_port("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(fmt::format("{:#}", bad.error()), "ler config: porta inválida x");

  // Counts runs of the message builder: on success it must stay 0, so costly context text is built
  // for failures alone.
  int built = 0;
  auto ok = context_with(Result<int>(1), [&] {
    ++built;
    return std::string("never");
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(built, 0);
}

TEST(ErrorTest, FatalErrorIsAnExceptionNotAValue) {
  EXPECT_THROW(raise_fatal("home dir não encontrado"), FatalError);
}

}  // namespace
}  // namespace platform
