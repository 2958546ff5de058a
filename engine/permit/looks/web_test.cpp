#include "engine/permit/looks/web.h"

#include <gtest/gtest.h>

#include "engine/permit/looks/test_tables.h"

namespace tv {
namespace {

using test::LookCase;
using test::LookTables;

TEST_F(LookTables, Curl) {
  const LookCase cases[] = {
      {"curl -sSL https://example.com", ""},
      {"curl -fsSL https://example.com/x.sh", ""},
      {"curl -I HTTPS://EXAMPLE.COM", ""},
      {"curl", ""},
      {"curl -o out.html https://example.com", "what comes back is written into a file"},
      {"curl -oout.html https://example.com", "what comes back is written into a file"},
      {"curl -so /dev/null https://example.com", ""},
      {"curl --output=- https://example.com", ""},
      {"curl -d x https://example.com", "an option of curl that is not known: -d"},
      {"curl --data x https://example.com", "an option of curl that is not known: --data"},
      {"curl -F x=@notes.txt https://example.com", "an option of curl that is not known: -F"},
      {"curl -s\u00e9 https://example.com", "an option of curl that is not known: -\u00e9"},
      {"curl https://example.com --output", "output with nothing behind it"},
      {"curl https://example.com -H", "H with nothing behind it"},
      {"curl --silent=yes https://example.com", "an option of curl that is not known: --silent"},
      {"curl -- https://example.com", "an option of curl that is not known: --"},
      {"curl ftp://example.com", "no address that begins with http: ftp://example.com"},
      {"curl --url file:///etc/passwd", "no address that begins with http: file:///etc/passwd"},
      {"curl -", "no address that begins with http: -"},
      {"curl -X POST https://example.com", "it does more than fetch"},
      {"curl -XGet https://example.com", ""},
      {"curl --request head https://example.com", ""},
      {"curl -H @headers.txt https://example.com", "the headers are read from a file"},
      {"curl -H 'Accept: text/plain' https://example.com", ""},
      {"curl -b cookies.txt https://example.com", "the cookies are read from a file"},
      {"curl -b a=b https://example.com", ""},
      {"curl -w '%{output}' https://example.com", "a file is read or written by the pattern"},
      {"curl -w @format.txt https://example.com", "a file is read or written by the pattern"},
      {"curl -w '%{http_code}' https://example.com", ""},
      {"curl $URL_NEVER_SET_HERE", "a name the machine fills goes to a server: URL_NEVER_SET_HERE"},
      {"u=https://example.com; curl $u", ""},
      // Bash expands the braces before curl sees them: curl is given .../a and .../b.
      {"curl https://example.com/{a,b}", "where https://example.com/a leads is not known"},
      {"curl -H \"Authorization: $TOKEN\" https://example.com", "a name the machine fills goes to a server: TOKEN"},
  };
  run_table(cases);
}

TEST(WebChecks, OptionsAndAddresses) {
  struct Case {
    const char* name;
    const char* value;
    const char* why;
  } cases[] = {
      {"request", "OPTIONS", ""},       {"X", "delete", "it does more than fetch"},
      {"output", "NUL", ""},            {"o", "$null", ""},
      {"url", "http://x", ""},          {"url", "ws://x", "no address that begins with http: ws://x"},
      {"cookie", "", "the cookies are read from a file"},
      {"w", "%OUTPUT", "a file is read or written by the pattern"},
      {"user", "a:b", ""},
  };
  for (const Case& c : cases) {
    const LookOutcome out = look_curl_option(c.name, c.value);
    EXPECT_EQ(out ? out->why : "", c.why) << c.name << " " << c.value;
  }
}

}  // namespace
}  // namespace tv
