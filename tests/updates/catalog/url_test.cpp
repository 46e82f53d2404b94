// The URL parser against exact expectations, and against node's URL class (a browser-grade
// implementation of the same standard) over a wide table of inputs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"
#include "updates/catalog/url.h"

namespace {

using namespace std::string_literals;
using updates::catalog::parse_url;
using updates::catalog::Url;

// Shows control characters and non-ASCII bytes so failing inputs can be read in the test log.
std::string printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string href(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (url.path.starts_with("//")) {
    out += "/.";  // keeps a path that starts with an empty segment from reading as a host
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

// ---- Exact expectations ---------------------------------------------------------------------------

struct Expected {
  std::string input;
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

const std::vector<Expected>& normalised_rows() {
  static const std::vector<Expected> rows = {
      {"HTTPS://Example.COM/", "https", "", "", "example.com", {}, "/", {}, {}},
      {"https://example.com", "https", "", "", "example.com", {}, "/", {}, {}},
      {"https://example.com:443/a", "https", "", "", "example.com", {}, "/a", {}, {}},
      {"https://example.com:0443/a", "https", "", "", "example.com", {}, "/a", {}, {}},
      {"https://example.com:80/a", "https", "", "", "example.com", 80, "/a", {}, {}},
      {"https://example.com:/a", "https", "", "", "example.com", {}, "/a", {}, {}},
      {"http://example.com:65535/", "http", "", "", "example.com", 65535, "/", {}, {}},
      {"ws://example.com:80/", "ws", "", "", "example.com", {}, "/", {}, {}},
      {"ftp://example.com:21/", "ftp", "", "", "example.com", {}, "/", {}, {}},
      {"foo://example.com:80/", "foo", "", "", "example.com", 80, "/", {}, {}},
      {"https://example.com/?", "https", "", "", "example.com", {}, "/", "", {}},
      {"https://example.com/#", "https", "", "", "example.com", {}, "/", {}, ""},
      {"https://example.com?a=b#c", "https", "", "", "example.com", {}, "/", "a=b", "c"},
      {"https://example.com/a b?c d'#e f`", "https", "", "", "example.com", {}, "/a%20b", "c%20d%27", "e%20f%60"},
      {"foo://example.com/?'", "foo", "", "", "example.com", {}, "/", "'", {}},
      {"https://user:pa@ss@example.com/", "https", "user", "pa%40ss", "example.com", {}, "/", {}, {}},
      {"https://user@example.com/", "https", "user", "", "example.com", {}, "/", {}, {}},
      {"https://:pw@example.com/", "https", "", "pw", "example.com", {}, "/", {}, {}},
      {"https://a:b:c@example.com/", "https", "a", "b%3Ac", "example.com", {}, "/", {}, {}},
      {"https://@example.com/", "https", "", "", "example.com", {}, "/", {}, {}},
      {"https://b\xc3\xbc" "cher.de/", "https", "", "", "xn--bcher-kva.de", {}, "/", {}, {}},
      {"https://EX%41MPLE.com/", "https", "", "", "example.com", {}, "/", {}, {}},
      {"https://example\xe3\x80\x82" "com/", "https", "", "", "example.com", {}, "/", {}, {}},
      {"http://0x7f.1/", "http", "", "", "127.0.0.1", {}, "/", {}, {}},
      {"http://0177.0.0.1/", "http", "", "", "127.0.0.1", {}, "/", {}, {}},
      {"http://4294967295/", "http", "", "", "255.255.255.255", {}, "/", {}, {}},
      {"http://1.2.3.4./", "http", "", "", "1.2.3.4", {}, "/", {}, {}},
      {"http://[::ffff:1.2.3.4]/", "http", "", "", "[::ffff:102:304]", {}, "/", {}, {}},
      {"http://[0:0:1:0:0:0:0:1]:8080/", "http", "", "", "[0:0:1::1]", 8080, "/", {}, {}},
      {"http://[1:0:0:2:0:0:0:3]/", "http", "", "", "[1:0:0:2::3]", {}, "/", {}, {}},
      {"http://[::]/", "http", "", "", "[::]", {}, "/", {}, {}},
      {"https:example.com", "https", "", "", "example.com", {}, "/", {}, {}},
      {"https:\\\\example.com\\a\\b", "https", "", "", "example.com", {}, "/a/b", {}, {}},
      {"https:////example.com/", "https", "", "", "example.com", {}, "/", {}, {}},
      {" \t\x01https://ex\tam\nple.com/\r\n \x1f", "https", "", "", "example.com", {}, "/", {}, {}},
      {"https://example.com/a/./b/../c/%2e%2E/d/..", "https", "", "", "example.com", {}, "/a/", {}, {}},
      {"https://example.com/\xff", "https", "", "", "example.com", {}, "/%EF%BF%BD", {}, {}},
      {"https://example.com/\xe2\x82", "https", "", "", "example.com", {}, "/%EF%BF%BD", {}, {}},
      {"https://example.com/\xed\xa0\x80", "https", "", "", "example.com", {}, "/%EF%BF%BD%EF%BF%BD%EF%BF%BD", {}, {}},
      {"file:///C|/x/../..", "file", "", "", "", {}, "/C:/", {}, {}},
      {"file://localhost/etc", "file", "", "", "", {}, "/etc", {}, {}},
      {"file:etc", "file", "", "", "", {}, "/etc", {}, {}},
      {"file://server/share", "file", "", "", "server", {}, "/share", {}, {}},
      {"foo:bar baz", "foo", "", "", {}, {}, "bar baz", {}, {}},
      {"mailto:Someone@Example.com", "mailto", "", "", {}, {}, "Someone@Example.com", {}, {}},
      {"foo://", "foo", "", "", "", {}, "", {}, {}},
      {"foo://Ex%41mple/x", "foo", "", "", "Ex%41mple", {}, "/x", {}, {}},
      {"foo:/.//x", "foo", "", "", {}, {}, "//x", {}, {}},
      {"foo:?#", "foo", "", "", {}, {}, "", "", ""},
  };
  return rows;
}

TEST(ParseUrl, NormalisesEachComponent) {
  for (const Expected& row : normalised_rows()) {
    SCOPED_TRACE(printable(row.input));
    const std::optional<Url> url = parse_url(row.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, row.scheme);
    EXPECT_EQ(url->username, row.username);
    EXPECT_EQ(url->password, row.password);
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->path, row.path);
    EXPECT_EQ(url->query, row.query);
    EXPECT_EQ(url->fragment, row.fragment);
  }
}

const std::vector<std::string>& refused_rows() {
  static const std::vector<std::string> rows = {
      "",
      "   ",
      "example.com",
      "//example.com/",
      "/a/b",
      "1https://example.com/",
      "ht tp://example.com/",
      "\xef\xbb\xbfhttps://example.com/",  // a byte order mark is not white space
      "https://",
      "https:",
      "https://:443/",
      "https://user@/",
      "https://user:pw@",
      "https://example.com:65536/",
      "https://example.com:8x/",
      "https://example.com:-1/",
      "https://exa mple.com/",
      "https://exa<mple.com/",
      "https://exa^mple.com/",
      "https://%00/",
      "https://%zz/",
      "https://%25/",
      "https://ex\xff" "ample.com/",
      "https://\xc2\xad/",
      "https://xn--a/",
      "https://a\xe2\x80\x8d" "b/",  // a joiner outside its allowed context
      "http://1.2.3.4.5/",
      "http://256.0.0.1/",
      "http://1.2.3.256/",
      "http://4294967296/",
      "http://0x100000000/",
      "http://1.09/",
      "http://[::1/",
      "http://[:1]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1::2::3]/",
      "http://[::1.2.3]/",
      "http://[::01.2.3.4]/",
      "http://[g::]/",
      "foo://:80/",
      "foo://user@/",
      "foo://a b/",
      "foo://[::1/",
      "file://a b/",
      "file://%00/",
  };
  return rows;
}

TEST(ParseUrl, RefusesWhatIsNoAbsoluteUrl) {
  for (const std::string& row : refused_rows()) {
    SCOPED_TRACE(printable(row));
    EXPECT_FALSE(parse_url(row).has_value());
  }
}

// ---- Where node 20 (ada 2.9.2) departs from the current standard --------------------------------

struct Divergence {
  std::string input;
  std::optional<std::string> href;  // nullopt: no URL
};

// node's URL class serves as the oracle below, except for these inputs, where this parser follows the
// current standard and UTS #46 as ICU implements them:
// - a ".." that climbs above the root at the end of a non-special path still leaves the path "/"
//   (node drops the path altogether);
// - '^' in a path is percent-encoded (added to the path set after node 20's parser was written);
// - an "xn--" label whose Punycode decodes to plain ASCII is refused;
// - CheckBidi applies all of RFC 5893's rules once a domain holds a right-to-left label: a label that
//   starts with a digit, or mixes a left-to-right start with Arabic letters, is refused.
const std::vector<Divergence>& divergences() {
  static const std::vector<Divergence> rows = {
      {"foo://h/..", "foo://h/"},
      {"foo://h/./..", "foo://h/"},
      {"foo://h/a/../../..", "foo://h/"},
      {"foo://h/%2e%2e?x", "foo://h/?x"},
      {"foo:/..", "foo:/"},
      {"http://h/a^b", "http://h/a%5Eb"},
      {"http://xn--abc-/", {}},
      {"http://xn--ab-/", {}},
      {"http://a\xd9\x84/", {}},
      {"http://1\xd7\x90/", {}},
  };
  return rows;
}

TEST(ParseUrl, FollowsTheCurrentStandardWhereNode20Differs) {
  for (const Divergence& row : divergences()) {
    SCOPED_TRACE(printable(row.input));
    const std::optional<Url> url = parse_url(row.input);
    EXPECT_EQ(url.has_value(), row.href.has_value());
    if (url && row.href) {
      EXPECT_EQ(href(*url), *row.href);
    }
  }
}

bool is_divergence(const std::string& input) {
  for (const Divergence& row : divergences()) {
    if (row.input == input) return true;
  }
  return false;
}

// ---- Agreement with node ------------------------------------------------------------------------

std::vector<std::string> crafted_inputs() {
  return {
      // Schemes
      "HTTP://EXAMPLE.COM/", "HtTpS://ExAmPlE.cOm/PaTh", "https://example.com", "http:example.com",
      "http:/example.com", "http:\\example.com", "http:\\\\example.com", "http:/\\/\\example.com/",
      "https:///example.com", "ftp://ftp.example.com/pub", "ws://example.com/chat", "wss://example.com:443/",
      "WSS://example.com:444/", "git+ssh://git@example.com/r.git", "a.b-c+d://h/p", "A1://h", "1a://h", "+a://h",
      "a", "a:", "a:/", "a://", "a:///", "a:////", "http", "http:", "http:/", "http://", "http:///", "http:////x",
      "javascript:alert(1)", "data:text/plain,hello world", "data:,", "mailto:user@example.com?subject=hi",
      "urn:isbn:0451450523", "about:blank", "blob:https://example.com/uuid", "view-source:http://x",
      "tel:+1-555", "sms:", "foo:bar", "foo: bar", "foo:bar ", "foo:bar #x", "foo:bar ?x", "foo:/bar",
      "foo://bar", "foo://bar/", "foo:///bar", "foo:////bar", "foo://bar:1/", "foo://bar:65536/",
      "foo://bar:/", "foo://%41/", "foo://%zz/", "foo://%00/", "foo://\xc3\xa9/", "foo://a\x7f" "b/",
      "foo://[1::]/", "foo://[1::/", "foo://a]b/", "foo://a[b/", "foo://a\\b/", "foo://a<b/", "foo://a^b/",
      "foo://a|b/", "foo://a%b/", "foo://EXAMPLE/", "foo://user:pw@host/", "foo://@host/", "foo:\\\\host\\p",
      "foo:/.//p", "foo:/..//p", "foo://h/a/../../..", "foo:a/../b", "non-spec:/.//", "non-spec:/..//",
      "non-spec:/a/..//", "non-spec:/a/..//b",
      // File
      "file:", "file:/", "file://", "file:///", "file:////", "file://///x", "file:c:/x", "file:C|/x",
      "file:/C|/x", "file://C|/x", "file:///C|/x", "file:///C:/../..", "file:///C:/a/../../b", "file:\\\\C:\\x",
      "file://localhost", "file://LOCALHOST/x", "file://localhost./x", "file://127.0.0.1/x", "file://0x7f.1/x",
      "file://[::1]/x", "file://host:80/x", "file://host:/x", "file://user@host/x", "file://h%41st/x",
      "file://b\xc3\xbc" "cher/x", "file:?q", "file:#f", "file://?q", "file://#f", "file:.", "file:..",
      "file:///./a/../b", "file://C:", "file://c:/", "file://ab:/x", "file:///%2e%2e/x", "FILE:///X",
      "file:/example.com/", "file://example.com/C:/x/..", "file:///C%3A/x/..", "file:///C%7C/x/..",
      "file:C", "file:C:", "file:///C/x/../..", "file://\\host\\x",
      // User info
      "https://user:pass@example.com/", "https://user:pa:ss@example.com/", "https://us@er:pa@ss@example.com/",
      "https://user:@example.com/", "https://:@example.com/", "https://@@example.com/", "https://a@b@c@h/",
      "https://user%40x:p%3Aw@example.com/", "https://us er:pa ss@example.com/", "https://u\xc3\xa9:p\xe2\x82\xac@h/",
      "https://u;=[]^|\"<>`{}@h/", "https://u/@h/", "https://u?@h/", "https://u#@h/", "https://user@/",
      "https://user@:80/", "https://user:pass@h:8080/p?q#f", "http://a:b@c:29/d", "http://::@c@d:2",
      "http://&a:foo(b]c@d:2/", "http://foo:\xf0\x9f\x92\xa9@example.com/bar",
      // Ports
      "http://h:0/", "http://h:00080/", "http://h:80/", "http://h:81/", "http://h:65535", "http://h:65536",
      "http://h:99999999999999999999/", "http://h:+80/", "http://h:8 0/", "http://h:8\t0/", "http://h: 80/",
      "http://h:80:80/", "http://h::80/", "http://h:0x50/", "https://h:443", "https://h:80", "ws://h:443",
      "wss://h:80", "ftp://h:21", "ftp://h:22", "http://h:80?q", "http://h:80#f", "http://h:80\\p",
      "foo://h:80\\p", "http://h:\xd9\xa1/", "http://[::1]:8080/", "http://[::1]:/", "http://[::1]80/",
      // IPv4
      "http://0x7f.1/", "http://0177.0.0.1/", "http://0177.1/", "http://127.1/", "http://127.0.1/",
      "http://2130706433/", "http://4294967295/", "http://4294967296/", "http://0xffffffff/",
      "http://0x100000000/", "http://037777777777/", "http://040000000000/", "http://1.2.3.4./",
      "http://1.2.3.4../", "http://1.2.3.4.5/", "http://1.2.3.4.5./", "http://0x/", "http://0x./",
      "http://0X7F.0X0.0X0.0X1/", "http://00000000000000000000000001/", "http://0x0000000000000000000001/",
      "http://1.2.3.08/", "http://1.2.3.09/", "http://1.2.3.0a/", "http://a.1.2.3/", "http://1.2.3.a/",
      "http://a.b.c.1/", "http://a.b.c.0x1/", "http://a.b.c.0xg/", "http://a.b.c.09/", "http://1..2/",
      "http://.1/", "http://1.256.1/", "http://1.1.65536/", "http://1.1.65535/", "http://1.16777216/",
      "http://1.16777215/", "http://256/", "http://%30x7f.1/", "http://0x7f%2e1/", "http://\xef\xbc\x91" "27.0.0.1/",
      "http://127.0.0.1\xe3\x80\x82/", "http://999999999999999999999999/", "http://1.2.3.4%2e/",
      "http://01.02.03.04/", "http://0.0.0.0/", "http://.0x1/", "http://x.0x/", "http://1.0x/", "http://1.2.3.-4/",
      // IPv6
      "http://[::]/", "http://[::1]/", "http://[1::]/", "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7::]/",
      "http://[::2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[1::2::3]/", "http://[:::]/",
      "http://[:1]/", "http://[1:]/", "http://[::ffff:1.2.3.4]/", "http://[::1.2.3.4]/",
      "http://[1:2:3:4:5:6:1.2.3.4]/",
      "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[::1.2.3]/", "http://[::1.2.3.4.5]/", "http://[::1.2.3.256]/",
      "http://[::01.2.3.4]/", "http://[::0.2.3.4]/", "http://[::1.2.3.4x]/", "http://[::.1.2.3]/",
      "http://[0000:0000:0000:0000:0000:0000:0000:0001]/", "http://[00001::]/", "http://[ABCD:EF01::]/",
      "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2:0:0:3:4]/", "http://[0:0:0:0:0:0:0:0]/", "http://[1:0::]/",
      "http://[::1]x/", "http://[::1]]/", "http://[[::1]]/", "http://[::1/", "http://::1]/", "http://[]/",
      "http://[%3A%3A1]/", "http://[::%31]/", "http://[ ::1]/", "http://[::1 ]/", "http://[\xef\xbc\x91::]/",
      "http://[::1]\\x", "http://[::\t1]/", "http://[fe80::1%25eth0]/", "foo://[::1]/", "foo://[::1]:5/",
      // IDNA and domains
      "http://b\xc3\xbc" "cher.de/", "http://B\xc3\x9c" "CHER.DE/", "http://xn--bcher-kva.de/",
      "http://XN--BCHER-KVA.de/", "http://xn--/", "http://xn--a/", "http://xn--a.xn--nxa/", "http://xn---/",
      "http://xn--zz/", "http://xn--ls8h/", "http://xn--abc-/", "http://xn--bcher-kva\xc3\xbc.de/",
      "http://\xf0\x9f\x92\xa9.la/", "http://\xe2\x98\x83.net/", "http://fa\xc3\x9f.de/", "http://\xcf\x82.com/",
      "http://\xef\xbd\x85\xef\xbd\x98.com/", "http://ex\xef\xbc\x8e" "com/", "http://ex\xef\xbd\xa1" "com/",
      "http://ex\xe3\x80\x82" "com/", "http://a\xe2\x80\x8d" "b/", "http://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d/",
      "http://a\xe2\x80\x8c" "b/", "http://\xd9\x84\xd9\x8a\xd9\x87\xd9\x85\xd8\xa7/", "http://a\xd9\x84/",
      "http://\xd7\x90" "1/", "http://1\xd7\x90/", "http://\xd7\x90.com/", "http://\xd7\x90\xd7\x91.a1/",
      "http://\xcc\x81" "a/", "http://a\xcc\x81/", "http://\xc2\xad/", "http://a\xc2\xad" "b/", "http://a.\xc2\xad.b/",
      "http://\xef\xbf\xbd/", "http://\xe2\x80\xae" "a/", "http://\xe2\x84\xa1/", "http://\xe2\x91\xa0.com/",
      "http://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com/", "http://%ef%bc%85%ef%bc%94%ef%bc%91.com/",
      "http://a.b.c.\xef\xbc\x90\xef\xbd\x98\xef\xbc\x91/", "http://-a-/", "http://a--b/", "http://ab--cd/",
      "http://-.-/", "http://_/", "http://a_b/", "http://a*b/", "http://a$b/", "http://a!b/", "http://a'b/",
      "http://a(b)/", "http://a+b/", "http://a,b/", "http://a;b/", "http://a=b/", "http://a~b/", "http://a&b/",
      "http://a`b/", "http://a{b}/", "http://a\"b/", "http://a%b/", "http://a%4/", "http://a%41/",
      "http://a%2541/", "http://%41%42/", "http://%c3%bc/", "http://%c3/", "http://%ff/", "http://%e2%80%8d/",
      "http://%00/", "http://%0a/", "http://%20/", "http://%2f/", "http://%3a/", "http://%40/", "http://%5b/",
      "http://%25/", "http://%7f/", "http://a\x7f" "b/", "http://a\x01" "b/", "http://a b/", "http://a<b/",
      "http://a>b/", "http://a^b/", "http://a|b/", "http://a[b/", "http://a]b/", "http://./", "http://../",
      "http://.../", "http://a..b/", "http://.a/", "http://a./", "http://a../", "http://EXAMPLE.COM./",
      "http://\xe3\x80\x82/", "http://localhost/", "http://LocalHost:8080/", "http://xn--ab-/",
      "http://xn--0.com/", "http://xn--abc.xn--/", "http://ab\xe2\x80\x8b" "c/", "http://\xe1\xba\x9e/",
      "http://\xe2\x80\x8d/", "http://\xe3\x80\x80/", "http://a\xe3\x80\x80" "b/", "http://\xef\xbc\x8f/",
      "http://a\xef\xbc\x9a" "b/", "http://\xef\xbc\xa1\xef\xbc\xa2/", "http://\xe2\x84\xaa/",
      // Paths
      "http://h/a/b/c", "http://h/a//b", "http://h/./a", "http://h/../a", "http://h/a/./", "http://h/a/../",
      "http://h/a/..", "http://h/a/.", "http://h/a/%2e", "http://h/a/%2E%2e", "http://h/a/.%2e/b",
      "http://h/a/%2e./b", "http://h/a/..%2f", "http://h/a/...", "http://h/a\\..\\b", "foo://h/a\\..\\b",
      "http://h/a b", "http://h/a\"b", "http://h/a#b", "http://h/a<b>", "http://h/a`b", "http://h/a{b}",
      "http://h/a^b", "http://h/a|b", "http://h/a%b", "http://h/a%zz", "http://h/a%41", "http://h/\xc3\xa9",
      "http://h/\x01\x7f", "http://h/'", "http://h/;a=b", "http://h/@", "http://h/[]", "http://h/:",
      "http://h/~%7E", "http://h?a", "http://h#a", "http://h\\a", "foo://h\\a", "http://h/a\t/b", "http://h/a\nb",
      "foo:a\tb", "foo:\xc3\xa9", "foo:%", "foo:\x01", "foo:a b c", "foo:a\"<>`{}^|", "foo:/a/./b/../c",
      "foo:a/./b", "foo:.", "foo:..", "foo:/.", "foo:/..", "foo://h/.", "foo://h/..", "foo://h/./..",
      // Queries and fragments
      "http://h/?", "http://h/#", "http://h/?#", "http://h/#?", "http://h/??", "http://h/##", "http://h?",
      "http://h#", "http://h/?a=b&c=d", "http://h/?a b", "http://h/?a\"b", "http://h/?a'b", "foo://h/?a'b",
      "http://h/?a<>b", "http://h/?a`b", "http://h/?a{}b", "http://h/?\xc3\xa9", "http://h/?%", "http://h/?#\xc3\xa9",
      "http://h/#a b", "http://h/#a\"b", "http://h/#a<>b", "http://h/#a`b", "http://h/#a#b", "http://h/#a?b",
      "http://h/#\x01", "http://h/#\xc3\xa9", "http://h/?a\tb#c\nd", "foo:?", "foo:#", "foo:?#", "foo:a?b#c",
      "http://h/?\x00"s, "http://h/#\x00"s, "https://example.com/x?", "https://example.com/x#",
      // White space and controls
      " http://h/ ", "\t\nhttp://h/\t\n", "\x00http://h/\x00"s, "\x1f\x01http://h/", "http://h/\x1f",
      "ht\ttp://h/", "http:/\t/h/", "http://h\n/", "http://h\r\no/", "http://h/ a ", "http://h/a ?b ",
      "http://h/a #b ", "foo:a ", "foo: a", "\x0bhttp://h/", "http://h/\x0c", "\xc2\xa0http://h/",
      "http://h/\xc2\xa0", "http://\xc2\xa0h/", "http://h /", "http:// h/", "http://\x00h/"s, "http://h\x00/"s,
      // Invalid UTF-8
      "http://h/\xff", "http://h/\xc3", "http://h/\xc3(", "http://h/\xe2\x82", "http://h/\xe2\x82(",
      "http://h/\xf0\x9f\x92", "http://h/\xf0\x9f\x92(", "http://h/\xed\xa0\x80", "http://h/\xf4\x90\x80\x80",
      "http://h/\xc0\xaf", "http://h/\xe0\x80\xaf", "http://h/\xf8\x88\x80\x80\x80", "http://h/\x80\x80",
      "http://h/?\xff", "http://h/#\xff", "foo:\xff", "http://\xff/", "http://h\xc3/", "http://u\xff@h/",
      "http://u:\xff@h/", "foo://\xff/", "file://\xff/", "\xffhttp://h/", "http\xff://h/", "http://h/%ff",
      "http://h:8\xff/",
  };
}

std::vector<std::string> generated_inputs() {
  std::vector<std::string> out;
  const std::vector<std::string> schemes = {"http", "HTTPS", "ftp", "ws", "wss", "file", "foo", "mailto", "data"};
  const std::vector<std::string> tails = {
      "://Example.com/a?b#c", ":example.com/x", ":/example.com", ":\\\\example.com\\a", "://u:p@h:8080/p",
      "://[::1]/", "://0x7f.1/", ":", "://", ":///x", "://Ex.COM./", "://ex ample.com", "://a/..//b/./c/%2e%2E/d",
      "://h:0/", "://h:65535/", "://h:65536/", "://h:21/", "://h:80/", "://h:443/", "://b\xc3\xbc" "cher.de/",
      ":?q", ":#f", "://h?", "://h#", "://%41/", "://a%00b/", ":x y", "://xn--a/",
  };
  for (const std::string& scheme : schemes) {
    for (const std::string& tail : tails) out.push_back(scheme + tail);
  }
  const std::vector<std::string> hosts = {
      "example.com", "EXAMPLE.com.", "127.0.0.1", "0x7f.1", "0177.0.0.1", "4294967295", "4294967296", "1.2.3.4.5",
      "[::1]", "[::ffff:1.2.3.4]", "[1::2::3]", "b\xc3\xbc" "cher.de", "xn--bcher-kva.de", "xn--zz", "a%41",
      "a%00", "a%zz", "a b", "a\xe3\x80\x82" "b", "localhost", "a..b", "", "1.2.3", "0x", "09", "a.09",
  };
  for (const std::string& prefix : {"http://"s, "foo://"s, "file://"s, "https://u:p@"s}) {
    for (const std::string& host : hosts) {
      out.push_back(prefix + host + "/p");
      out.push_back(prefix + host + ":8080/p");
    }
  }
  // Long inputs: long labels and domains (no DNS length limit), long paths, long numbers.
  out.push_back("https://" + std::string(64, 'a') + ".com/");
  out.push_back("https://" + std::string(300, 'a') + "/");
  out.push_back("https://" + std::string(100000, 'a') + ".com/");
  out.push_back("https://b\xc3\xbc" + std::string(200, 'a') + ".de/");
  std::string many_labels = "https://";
  for (int i = 0; i < 200; ++i) many_labels += "ab.";
  out.push_back(many_labels + "com/");
  out.push_back("https://h/" + std::string(50000, 'x') + "?" + std::string(50000, '%') + "#" + std::string(50000, ' '));
  out.push_back("http://" + std::string(1000, '1') + "/");
  out.push_back("http://0x" + std::string(1000, '0') + "1/");
  out.push_back("http://0" + std::string(1000, '0') + "/");
  out.push_back("http://h:" + std::string(1000, '0') + "80/");
  out.push_back("http://h:" + std::string(1000, '9') + "/");
  std::string dots = "http://h";
  for (int i = 0; i < 2000; ++i) dots += "/..";
  out.push_back(dots);
  out.push_back("http://" + std::string(5000, '@') + "h/");
  out.push_back("foo:" + std::string(20000, '\x01'));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    out += kHex[static_cast<unsigned char>(ch) >> 4];
    out += kHex[static_cast<unsigned char>(ch) & 0xF];
  }
  return out;
}

// Decodes each input as a browser decodes bytes (replacement characters, a leading BOM kept) and
// reports what node's URL makes of it. Whether a query or fragment is present is read from the
// serialisation, since an empty search or hash reads the same as an absent one.
constexpr const char* kNodeScript = R"js(
const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
const verdicts = inputs.map((h) => {
  let url;
  try {
    url = new URL(decoder.decode(Buffer.from(h, 'hex')));
  } catch (e) {
    return { ok: false };
  }
  const href = url.href;
  const hash = href.indexOf('#');
  const question = href.indexOf('?');
  return {
    ok: true, href, scheme: url.protocol.slice(0, -1), username: url.username, password: url.password,
    hostname: url.hostname, port: url.port,
    hasQuery: question !== -1 && (hash === -1 || question < hash), hasFragment: hash !== -1,
  };
});
process.stdout.write(JSON.stringify(verdicts));
)js";

constexpr const char* kNode = "/usr/bin/node";

TEST(ParseUrl, AgreesWithNode) {
  if (!std::filesystem::exists(kNode)) GTEST_SKIP() << "node is not installed";
  std::vector<std::string> inputs = crafted_inputs();
  for (std::string& input : generated_inputs()) inputs.push_back(std::move(input));
  for (const Expected& row : normalised_rows()) inputs.push_back(row.input);
  inputs.insert(inputs.end(), refused_rows().begin(), refused_rows().end());
  nlohmann::json request = nlohmann::json::array();
  for (const std::string& input : inputs) request.push_back(hex(input));

  testing_support::RunOptions options;
  options.input = request.dump();
  const testing_support::ProcessResult node = testing_support::run(kNode, {"-e", kNodeScript}, options);
  ASSERT_EQ(node.status, 0) << node.err;
  const nlohmann::json verdicts = nlohmann::json::parse(node.out, nullptr, false);
  ASSERT_TRUE(verdicts.is_array());
  ASSERT_EQ(verdicts.size(), inputs.size());

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (is_divergence(inputs[i])) continue;
    SCOPED_TRACE(printable(inputs[i].substr(0, 200)));
    const nlohmann::json& expected = verdicts[i];
    const std::optional<Url> url = parse_url(inputs[i]);
    EXPECT_EQ(url.has_value(), expected["ok"].get<bool>()) << (url ? href(*url) : "");
    if (!url || !expected["ok"].get<bool>()) continue;
    EXPECT_EQ(url->scheme, expected["scheme"].get<std::string>());
    EXPECT_EQ(url->username, expected["username"].get<std::string>());
    EXPECT_EQ(url->password, expected["password"].get<std::string>());
    EXPECT_EQ(url->host.value_or(""), expected["hostname"].get<std::string>());
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", expected["port"].get<std::string>());
    EXPECT_EQ(url->query.has_value(), expected["hasQuery"].get<bool>());
    EXPECT_EQ(url->fragment.has_value(), expected["hasFragment"].get<bool>());
    EXPECT_EQ(href(*url), expected["href"].get<std::string>());
  }
}

}  // namespace
