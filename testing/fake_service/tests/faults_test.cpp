// Scripted faults: each kind as the client sees it, which requests a rule picks and how often it
// fires, and the JSON form the program reads.
#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace fake_service::tests {
namespace {

using platform::json::Json;
using namespace std::chrono_literals;

// The manifest of a space without commits, compared as exact text. The head of 0 appears as a
// string.
constexpr const char* kEmptyManifest = R"({"commitHash":"0","entries":[]})";

// Every case sends two requests to the same route. The first meets the fault and the second must
// get the plain manifest, which shows that a rule fires once by default.
TEST_F(ServiceTest, EachFaultKindShapesTheAnswerOnceThenTheRouteAnswersNormally) {
  struct Case {
    const char* name;
    Fault fault;
    std::optional<unsigned> status;  // nullopt: the exchange fails
    std::string body;
    std::optional<std::string> retry_after;
  };
  const std::string conflict = R"({"message":"moved","renamed_to":"b/new.md"})";
  // The patch and remove cases edit the manifest that the route produced. A pointer that finds
  // nothing gives a 500 naming the patch, so a mistaken script shows up instead of passing as an
  // unchanged answer.
  const Case cases[] = {
      {"status with Retry-After", fault::status(503).with_retry_after("7"), 503,
       R"({"error":"scripted_fault","message":"scripted status 503"})", "7"},
      {"status with a body", fault::status(409).with_body(conflict), 409, conflict, std::nullopt},
      {"body that is not JSON", fault::replace_body("not json", "text/plain"), 200, "not json", std::nullopt},
      {"a number where a string belongs", fault::patch("/commitHash", 5), 200, R"({"commitHash":5,"entries":[]})", std::nullopt},
      {"a required key missing", fault::remove_key("/commitHash"), 200, R"({"entries":[]})", std::nullopt},
      {"a pointer that doesn't fit", fault::remove_key("/nothing"), 500,
       R"({"error":"fault_not_applicable","message":"patch /nothing failed: no such key"})", std::nullopt},
      {"dropped before the answer", fault::drop_before_response(), std::nullopt, "", std::nullopt},
      {"dropped in the middle", fault::drop_mid_response(), std::nullopt, "", std::nullopt},
      {"trickled a few bytes at a time", fault::trickle(7, 1ms), 200, kEmptyManifest, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log so that it holds just this case's two requests when it is checked below.
    service_->clear_requests();
    // The table is const, so the route is added to a copy.
    Fault f = c.fault;
    const FaultId id = service_->add_fault(f.on_route("manifest"));

    // Goes through the client directly because that returns a Result, and the drop cases need to
    // see the exchange fail. The get() helper used further down returns the response itself.
    const auto faulted = client_->get(files_url("/manifest"), kToken);
    if (c.status) {
      ASSERT_TRUE(faulted) << fmt::format("{:#}", faulted.error());
      EXPECT_EQ(faulted->status, *c.status);
      EXPECT_EQ(faulted->body, c.body);
      EXPECT_EQ(faulted->header("Retry-After"), c.retry_after);
    } else {
      EXPECT_FALSE(faulted);
    }
    EXPECT_EQ(service_->fault_fired(id), 1);
    // A rule that has used up its firings is no longer pending, though its count can still be
    // read.
    EXPECT_FALSE(service_->fault_pending(id));

    const auto normal = get(files_url("/manifest"));
    EXPECT_EQ(normal.status, 200);
    EXPECT_EQ(normal.body, kEmptyManifest);

    const auto log = service_->requests();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0].fault, c.fault.kind);
    // An exchange that failed for the client is logged with status 0, even when it was dropped in
    // the middle of the answer.
    EXPECT_EQ(log[0].status, c.status.value_or(0));
    EXPECT_FALSE(log[1].fault.has_value());
  }
}

// Shows on which side of the route each fault acts. Dropping before the response keeps the commit
// from happening, while dropping mid-response or replacing the status comes after it. In both drop
// cases the client sees no answer, so only the file tells them apart.
TEST_F(ServiceTest, ALostOrReplacedAnswerStillCommitsWhileADroppedRequestDoesNot) {
  struct Case {
    Fault fault;
    bool committed;
    std::optional<unsigned> status;  // none: no answer at all
  };
  const Case cases[] = {{fault::drop_mid_response(), true, std::nullopt},
                        {fault::drop_before_response(), false, std::nullopt},
                        {fault::status_after_route(404), true, 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.fault.kind));
    // Without a new service, `a.md` from an earlier case would still be there and the check at the
    // end would prove nothing.
    restart();
    const Json prepared = post(files_url("/prepare-put"), prepare_body("a.md", "text", std::nullopt)).json();
    const std::string token = prepared["upload_token"];
    ASSERT_EQ(put(files_url("/uploads/" + token), "text").status, 200);
    Fault f = c.fault;
    service_->add_fault(f.on_route("commit-put"));
    const auto answer = client_->post(files_url("/commit-put"), kToken, platform::json::compact(Json{{"upload_token", token}}));
    if (c.status) {
      ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
      EXPECT_EQ(answer->status, *c.status);
    } else {
      EXPECT_FALSE(answer);
    }
    // The outer value() unwraps the lookup itself; has_value() then says whether the file exists.
    EXPECT_EQ(service_->file(kSpace, "a.md").value().has_value(), c.committed);
  }
}

// Covers both forms of delay: alone, it lets the route's own answer through late; combined with a
// status, it holds back the scripted 502.
TEST_F(ServiceTest, ADelayHoldsTheAnswerBackAtLeastThatLong) {
  service_->add_fault(fault::delay(300ms).on_route("manifest"));
  service_->add_fault(fault::status(502).after_delay(300ms).on_route("changes"));
  const auto start = std::chrono::steady_clock::now();
  const auto delayed = get(files_url("/manifest"));
  // Only the lower bound is checked, so a slow machine can't fail the test. The clock is steady,
  // so changes to the system time don't count.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(delayed.status, 200);
  EXPECT_EQ(delayed.body, kEmptyManifest);

  const auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(get(space_url("/changes?cursor=0")).status, 502);
  EXPECT_GE(std::chrono::steady_clock::now() - second, 300ms);
}

TEST_F(ServiceTest, RulesPickRequestsByMethodRouteAndPathAndCountTheirFirings) {
  // Two firings turn three requests into 500, 500, 200.
  const FaultId twice = service_->add_fault(fault::status(500).on_route("manifest").fire(2));
  // The first match is let through and the second fires the rule's single shot, giving 200, 429,
  // 200. The pattern ends in `/changes` although the requests carry `?cursor=0`, so the query
  // isn't part of what it is matched against.
  const FaultId after_one = service_->add_fault(fault::status(429).on_path("/api/device/spaces/*/changes").skipping(1));
  // Zero means no limit here: the rule is still pending after three firings and stops only when it
  // is removed.
  const FaultId posts_only = service_->add_fault(fault::status(418).on_method("POST").fire(0));

  std::vector<unsigned> manifest, changes;
  for (int i = 0; i < 3; ++i) manifest.push_back(get(files_url("/manifest")).status);
  for (int i = 0; i < 3; ++i) changes.push_back(get(space_url("/changes?cursor=0")).status);
  EXPECT_EQ(manifest, (std::vector<unsigned>{500, 500, 200}));
  EXPECT_EQ(changes, (std::vector<unsigned>{200, 429, 200}));
  EXPECT_EQ(service_->fault_fired(twice), 2);
  EXPECT_EQ(service_->fault_fired(after_one), 1);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(files_url("/delete"), "{}").status, 418);
  // The 404 comes from the route itself, as no such file was seeded; the rule would have answered
  // 418.
  EXPECT_EQ(get(files_url("/content?path=a.md")).status, 404) << "GET is not picked";
  EXPECT_TRUE(service_->fault_pending(posts_only));
  EXPECT_EQ(service_->fault_fired(posts_only), 3);
  service_->remove_fault(posts_only);
  // With the rule gone, the empty object reaches the delete route, which refuses it for lacking
  // its required fields.
  EXPECT_EQ(post(files_url("/delete"), "{}").status, 400);
}

// The fault answers in place of the events handler, so nothing subscribes and the count stays at
// 0.
TEST_F(ServiceTest, AStatusFaultOnTheEventStreamAnswersInsteadOfStreaming) {
  service_->add_fault(fault::status(500).on_route("events"));
  EXPECT_EQ(get(space_url("/events")).status, 500);
  EXPECT_EQ(service_->event_stream_count(kSpace), 0);
}

// Combines fields that no single kind would need, since the parser reads them all whatever the
// kind. Some change their name on the way: `path` becomes the glob, `pointer` the JSON pointer,
// and `delay_ms` a duration.
TEST(FaultJson, EveryFieldIsRead) {
  const auto fault = fault_from_json(Json::parse(R"({"method":"GET","route":"changes","path":"/api/*","kind":"patch",
      "status":502,"retry_after":"3","body":"b","content_type":"text/plain","times":4,"skip":1,"delay_ms":250,
      "pointer":"/next_cursor","value":7})"));
  ASSERT_TRUE(fault) << fmt::format("{:#}", fault.error());
  EXPECT_EQ(fault->match.method, "GET");
  EXPECT_EQ(fault->match.route, "changes");
  EXPECT_EQ(fault->match.path_glob, "/api/*");
  EXPECT_EQ(fault->kind, FaultKind::kPatchJson);
  EXPECT_EQ(fault->status, 502);
  EXPECT_EQ(fault->retry_after, "3");
  EXPECT_EQ(fault->body, "b");
  EXPECT_EQ(fault->content_type, "text/plain");
  EXPECT_EQ(fault->times, 4);
  EXPECT_EQ(fault->skip, 1);
  EXPECT_EQ(fault->delay, 250ms);
  EXPECT_EQ(fault->json_pointer, "/next_cursor");
  EXPECT_EQ(fault->patch_value, Json(7));
}

// The size is a plain byte count and the pause is in milliseconds, the same pair that
// fault::trickle takes.
TEST(FaultJson, ATrickleNamesItsPieceAndPause) {
  const auto fault = fault_from_json(Json::parse(R"({"kind":"trickle","trickle_bytes":4096,"trickle_ms":100})"));
  ASSERT_TRUE(fault) << fmt::format("{:#}", fault.error());
  EXPECT_EQ(fault->kind, FaultKind::kTrickle);
  EXPECT_EQ(fault->trickle_bytes, 4096);
  EXPECT_EQ(fault->trickle_interval, 100ms);
}

// An empty object is a valid fault: status 503, fired once. The second entry names only its kind
// and route.
TEST(FaultJson, DefaultsAndLists) {
  const auto faults = faults_from_json(Json::parse(R"([{}, {"kind":"drop_mid","route":"commit-put"}])"));
  ASSERT_TRUE(faults) << fmt::format("{:#}", faults.error());
  ASSERT_EQ(faults->size(), 2);
  EXPECT_EQ((*faults)[0].kind, FaultKind::kStatus);
  EXPECT_EQ((*faults)[0].status, 503);
  EXPECT_EQ((*faults)[0].times, 1);
  EXPECT_EQ((*faults)[1].kind, FaultKind::kDropMidResponse);
  EXPECT_EQ((*faults)[1].match.route, "commit-put");
}

// faults_from_json takes a single object as well as a list. An error in a list starts with the
// entry's index counted from 0, so the bad second entry is `fault 1`, while a lone object's error
// has no such prefix.
TEST(FaultJson, MistakesAreRefusedWithTheirReason) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"kind":"explode"})", "unknown fault kind `explode`"},
      {R"({"staus":503})", "unknown fault field `staus`"},
      {R"({"status":42})", "status 42 is not an HTTP status"},
      {R"({"kind":"patch"})", "a patch fault needs a non-empty `pointer`"},
      {R"({"kind":"patch","pointer":"no-slash"})", "bad JSON pointer `no-slash`"},
      {R"([{}, {"times":-1}])", "fault 1"},
      {R"("status")", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto faults = faults_from_json(Json::parse(c.json));
    ASSERT_FALSE(faults);
    // Compares only the start of the message, so the list case can check the index without fixing
    // the words that follow.
    EXPECT_TRUE(fmt::format("{}", faults.error()).starts_with(c.message)) << fmt::format("{}", faults.error());
  }
}

}  // namespace
}  // namespace fake_service::tests
