/*
 * Drives http::Call against local HttpStore servers, which record every request they receive. The
 * tests check that a redirect to another host drops the credentials, that bad schemes and bad
 * headers are refused before anything is sent, that ShownURL hides secrets, and that the max_body
 * bound is honoured.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include "support/http_store.h"

namespace ferrow::http {
namespace {

using testing::HttpStore;
using testing::StoreAnswer;

TEST(HttpCallTest, AuthorizationStaysWithTheFirstHost) {
  HttpStore first, second;
  // Same address, another host name: a redirect there must not carry our credentials.
  std::string other = "http://localhost:" + std::to_string(second.port());
  second.Set("/to", {200, "landed"});
  // A 307 keeps the method and the body, so the second server sees PUT with "body".
  StoreAnswer redirect{307, ""};
  redirect.location = other + "/to";
  first.Set("/from", redirect);
  Request req{"PUT", first.base() + "/from", {{"Authorization", "Bearer s3cr3t"}, {"Content-Type", "x/y"}}, "body"};
  auto r = Call(Context(), req);
  ASSERT_TRUE(r) << r.error().err.message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "landed");
  auto seen = second.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "body");
  // The recorded header names are lowercase, and only the first host received the Authorization
  // header.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(first.Seen().at(0).headers.at("authorization"), "Bearer s3cr3t");
}

TEST(HttpCallTest, RefusesWhatWouldChangeTheRequest) {
  HttpStore store;
  struct Case {
    Request req;
    std::string want;
  } cases[] = {
      {{"GET", "ftp://127.0.0.1/x", {}, {}}, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {{"GET", "file:///etc/passwd", {}, {}}, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {{"GET", store.base() + "/x?sig=1", {{"X-A", "a\r\nB: c"}}, {}},
       "Get \"" + store.base() + "/x\": invalid header field \"X-A\""},
  };
  // The error text names the URL without its query, so "?sig=1" never shows in messages.
  for (const auto& c : cases) {
    auto r = Call(Context(), c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().err.message(), c.want);
  }
  // No request reached the store, so both the scheme check and the header check happen before any
  // connection.
  EXPECT_TRUE(store.Seen().empty());
}

TEST(HttpCallTest, RedactedAddress) {
  EXPECT_EQ(ShownURL("https://u:p@h:1/a/b?sig=x#f"), "https://h:1/a/b");
  // An "@" in the path is not user info and is kept.
  EXPECT_EQ(ShownURL("http://h/a@b"), "http://h/a@b");
  EXPECT_EQ(ShownURL("http://h"), "http://h");
}

TEST(HttpCallTest, BodyBound) {
  HttpStore store;
  store.Set("/big", {200, std::string(5000, 'b')});
  CallOptions o;
  // A 5000-byte body fails against a 4096-byte bound and passes at exactly 5000, so the bound is
  // inclusive.
  o.max_body = 4096;
  auto r = Call(Context(), {"GET", store.base() + "/big", {}, {}}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err.message(), "Get \"" + store.base() + "/big\": body larger than 4096 bytes");
  o.max_body = 5000;
  r = Call(Context(), {"GET", store.base() + "/big", {}, {}}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 5000u);
}

}  // namespace
}  // namespace ferrow::http
