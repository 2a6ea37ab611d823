#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::base {
namespace {

struct ParseCase {
  std::string input;
  Url want;
};

Url make(std::string scheme, std::string host, std::string path) {
  Url u;
  u.scheme = std::move(scheme);
  u.host = std::move(host);
  u.path = std::move(path);
  return u;
}

template <typename F>
Url with(Url u, F change) {
  change(u);
  return u;
}

TEST(ParseUrl, AcceptedInputsYieldTheirParts) {
  const std::vector<ParseCase> cases = {
      {"https://example.com:8443/a/b", make("https", "example.com:8443", "/a/b")},
      {"HTTPS://Example.COM/", make("https", "Example.COM", "/")},
      {"http://user:pa%20ss@host/", with(make("http", "host", "/"),
                                         [](Url& u) {
                                           u.has_user = true;
                                           u.user = "user:pa%20ss";
                                         })},
      // The host starts after the last '@'.
      {"http://a@b@host/", with(make("http", "host", "/"),
                                [](Url& u) {
                                  u.has_user = true;
                                  u.user = "a@b";
                                })},
      {"http://@host", with(make("http", "host", ""), [](Url& u) { u.has_user = true; })},
      {"http://[::1]:80/x", make("http", "[::1]:80", "/x")},
      {"http://[::ffff:127.0.0.1]/", make("http", "[::ffff:127.0.0.1]", "/")},
      {"http://[fe80::1%25en0]:8080/", make("http", "[fe80::1%en0]:8080", "/")},
      {"http://%C3%A9.example/", make("http", "\xC3\xA9.example", "/")},
      {"http://host:/", make("http", "host:", "/")},
      {"http://x/?", with(make("http", "x", "/"), [](Url& u) { u.force_query = true; })},
      {"http://x?", with(make("http", "x", ""), [](Url& u) { u.force_query = true; })},
      {"http://x/?a=1&b", with(make("http", "x", "/"), [](Url& u) { u.raw_query = "a=1&b"; })},
      {"http://x/?a?", with(make("http", "x", "/"), [](Url& u) { u.raw_query = "a?"; })},
      {"http://x/#", with(make("http", "x", "/"), [](Url& u) { u.has_fragment = true; })},
      {"http://x/#a%20b", with(make("http", "x", "/"),
                               [](Url& u) {
                                 u.has_fragment = true;
                                 u.fragment = "a b";
                               })},
      {"http://x#f?not-a-query", with(make("http", "x", ""),
                                      [](Url& u) {
                                        u.has_fragment = true;
                                        u.fragment = "f?not-a-query";
                                      })},
      // The written form is kept only when re-encoding would not restore it.
      {"http://x/a%2Fb", with(make("http", "x", "/a/b"), [](Url& u) { u.raw_path = "/a%2Fb"; })},
      {"http://x/a%20b", make("http", "x", "/a b")},
      {"mailto:joe@example.com",
       with(make("mailto", "", ""), [](Url& u) { u.opaque = "joe@example.com"; })},
      {"https:host", with(make("https", "", ""), [](Url& u) { u.opaque = "host"; })},
      {"https:///path", make("https", "", "/path")},
      {"/relative/path?q", with(make("", "", "/relative/path"), [](Url& u) { u.raw_query = "q"; })},
      {"relative", make("", "", "relative")},
      {"a/b:c", make("", "", "a/b:c")},
      {"//host/path", make("", "host", "/path")},
      {"///path", make("", "", "///path")},
      {"*", make("", "", "*")},
      {"", Url{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = parse_url(c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->opaque, c.want.opaque);
    EXPECT_EQ(got->has_user, c.want.has_user);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->raw_path, c.want.raw_path);
    EXPECT_EQ(got->force_query, c.want.force_query);
    EXPECT_EQ(got->raw_query, c.want.raw_query);
    EXPECT_EQ(got->has_fragment, c.want.has_fragment);
    EXPECT_EQ(got->fragment, c.want.fragment);
  }
}

TEST(ParseUrl, MalformedInputsAreRefused) {
  const std::vector<std::string> cases = {
      ":foo",         // empty scheme
      "1a:b",         // no scheme, so a colon in the first segment
      "a_b:c/d",      //   likewise
      "http://a b/",  // host characters
      "http://a{b/",
      "http://a}b/",
      "http://a|b/",
      "http://a^b/",
      "http://a`b/",
      "http://a\\b/",
      "http://a]b/",        // brackets only around a leading IPv6 literal
      "http://%41.com/",    // ASCII may not be escaped in a host
      "http://host:port/",  // port
      "http://host:80a/",
      "http://[::1/",  // IPv6 literal
      "http://[::1]x/",
      "http://[::1]:8a/",
      "http://[127.0.0.1]/",
      "http://[example.com]/",
      "http://[fe80::1%en0]/",    // a zone is introduced by "%25"
      "http://[fe80::1%25%0A]/",  // a zone may not escape what it could not hold
      "http://us er@host/",       // userinfo
      "http://u<r@host/",
      "http://us%zzer@host/",
      "http://u:p%4@host/",
      "http://x/%zz",  // escapes
      "http://x/%4",
      "http://x/%",
      "http://x/#%zz",
      std::string("http://x/\x01"),  // control bytes
      "http://x/\x7f",
      "http://x\t/",
      "http://x/#a\nb",
      std::string("http://x/\0", 10),
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(testing::PrintToString(input));
    EXPECT_FALSE(parse_url(input).has_value());
  }
}

TEST(ParseUrl, HostnameAndPort) {
  struct Case {
    std::string input, hostname, port;
  };
  const std::vector<Case> cases = {
      {"http://example.com:8080/", "example.com", "8080"},
      {"http://example.com", "example.com", ""},
      {"http://[::1]:80", "::1", "80"},
      {"http://[::1]", "::1", ""},
      {"http://host:", "host", ""},
      {"http://[fe80::1%25en0]:1", "fe80::1%en0", "1"},
      {"http://:443", "", "443"},
      {"http://u:p@h:9", "h", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = parse_url(c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->hostname(), c.hostname);
    EXPECT_EQ(got->port(), c.port);
  }
}

TEST(UrlEscape, QueryAndPathForms) {
  struct Case {
    std::string input, query, path;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"azAZ09-_.~", "azAZ09-_.~", "azAZ09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a+b"},
      {"/;,?", "%2F%3B%2C%3F", "%2F%3B%2C%3F"},
      {":@&=$", "%3A%40%26%3D%24", ":@&=$"},
      {"#%!'", "%23%25%21%27", "%23%25%21%27"},
      {"\xC3\xA9\x01", "%C3%A9%01", "%C3%A9%01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(url_query_escape(c.input), c.query);
    EXPECT_EQ(url_path_escape(c.input), c.path);
    EXPECT_EQ(url_query_unescape(c.query), c.input);
  }
  EXPECT_EQ(url_query_unescape("a+b%20c%2b"), "a b c+");
  for (const char* broken : {"%", "%2", "%zz", "a%2"}) {
    EXPECT_EQ(url_query_unescape(broken), std::nullopt) << broken;
  }
}

TEST(UrlEscape, PathSegmentSurvivesParsing) {
  for (const std::string segment : {"plain", "a b/c?d#e%f", "\xC3\xA9;x,y", "100%"}) {
    SCOPED_TRACE(segment);
    const auto got = parse_url("https://x/" + url_path_escape(segment));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->path, "/" + segment);
    EXPECT_FALSE(got->has_fragment);
    EXPECT_TRUE(got->raw_query.empty());
  }
}

TEST(ParseQuery, PairsInOrderAndBrokenPiecesMarked) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string raw;
    Pairs pairs;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", {}, true},
      {"a=1&b=x+y%21&a=2", {{"a", "1"}, {"b", "x y!"}, {"a", "2"}}, true},
      {"a&&b=&=v", {{"a", ""}, {"b", ""}, {"", "v"}}, true},
      {"k=a=b", {{"k", "a=b"}}, true},
      {"a=1;b=2&c=3", {{"c", "3"}}, false},
      {"a=%zz&b=%41", {{"b", "A"}}, false},
      {"%=1", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const Query q = parse_query(c.raw);
    EXPECT_EQ(q.pairs, c.pairs);
    EXPECT_EQ(q.ok, c.ok);
  }
  EXPECT_EQ(parse_query("after=x&after=y").first("after"), "x");
  EXPECT_EQ(parse_query("other=x").first("after"), "");
}

}  // namespace
}  // namespace velkin::base
