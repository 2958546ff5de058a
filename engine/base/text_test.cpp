#include "engine/base/text.h"
#include "engine/base/url_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <regex>

#include "engine/base/clock.h"

namespace tv {
namespace {

TEST(TextUtf8, ValidityAndLossyReplacement) {
  EXPECT_TRUE(utf8_valid("plain ascii"));
  EXPECT_TRUE(utf8_valid("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(utf8_valid("caf\xe9"));           // Latin-1
  EXPECT_FALSE(utf8_valid("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(utf8_valid("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(utf8_valid("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(utf8_valid("\xe2\x82"));          // cut short
  EXPECT_EQ(utf8_lossy("a\xe9" "b"), "a\xef\xbf\xbd" "b");
  // A cut-short sequence is one replacement, not one per byte.
  EXPECT_EQ(utf8_lossy("\xe2\x82" "x"), "\xef\xbf\xbd" "x");
}

TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(text_trim("  \t word \n"), "word");
  EXPECT_EQ(text_trim("\xe3\x80\x80word\xc2\xa0"), "word");  // ideographic space, no-break space
  EXPECT_EQ(text_trim(" a b "), "a b");
  EXPECT_EQ(text_trim("   "), "");
}

TEST(TextCleanCut, DropsControlsAndCountsCharacters) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += (i % 50 == 0) ? "\n\xc3\xa9" : "x";
  std::string cut = text_clean_cut(long_text, 200);
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  size_t chars = 0;
  for (unsigned char c : cut) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 200u);
  EXPECT_TRUE(cut.starts_with("\xc3\xa9xx"));

  EXPECT_EQ(text_clean_cut("a\tb\r\nc\x7f" "d\xc2\x85" "e", 10), "abcde");  // C1 NEL dropped too
  EXPECT_EQ(text_clean_cut("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 2), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(text_clean_cut("short", 60), "short");
}

TEST(TextHex, EncodeAndDecode) {
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  EXPECT_EQ(hex_encode(std::string_view("\x00\x0a\xff", 3)), "000aff");
  std::array<uint8_t, 4> id{0xde, 0xad, 0x00, 0x01};
  EXPECT_EQ(hex_encode_fmt(id), "dead0001");

  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"0aFF", std::string("\x0a\xff", 2)},
      {"", std::string()},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0x0a", std::nullopt},
      {" 0a", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.bytes) << c.text;
}

TEST(TextHtmlEscape, EscapesEachOnce) {
  EXPECT_EQ(html_escape("a&lt;"), "a&amp;lt;");
  EXPECT_EQ(html_escape("<a href=\"x\">it's</a>"), "&lt;a href=&quot;x&quot;&gt;it's&lt;/a&gt;");
}

TEST(TextQueryString, FormEncodesValuesOnly) {
  EXPECT_EQ(query_string_encode({{"q", "a b&c"}, {"n", "1"}}), "q=a+b%26c&n=1");
  EXPECT_EQ(query_string_encode({{"redirect_uri", "http://127.0.0.1:8/cb?x=~"}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A8%2Fcb%3Fx%3D%7E");
  EXPECT_EQ(query_string_encode({{"v", "*-._\xc3\xa9"}}), "v=*-._%C3%A9");
}

// Expected hosts were taken from Node's URL (hostname), then lower-cased and stripped of
// a leading "www.".
TEST(TextUrlHost, FollowsTheUrlParser) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://WWW.Example.COM/path", "example.com"},
      {"http://www.example.com:8080/x", "example.com"},
      {"example.com/path", std::nullopt},
      {"localhost:8080/path", std::nullopt},
      {"http://[::1]:80/", "[::1]"},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]/", "[::ffff:102:304]"},
      {"ftp://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]"},
      {"http://[::1%eth0]/", std::nullopt},
      {"https://user:pw@Host.example/", "host.example"},
      {"http:example.com", "example.com"},
      {"http:\\\\a.b\\c", "a.b"},
      {"  http://ex\tample.com \n", "example.com"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://1.2.3/", "1.2.0.3"},
      {"http://999.1.1.1/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://1.2.3.08/", std::nullopt},
      {"http://B\xc3\xbc" "cher.example/", "xn--bcher-kva.example"},
      {"http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"http://www.xn--/", std::nullopt},
      {"http://ex%41mple.com/", "example.com"},
      {"http://a b/", std::nullopt},
      {"http://a%20b/", std::nullopt},
      {"http://a<b/", std::nullopt},
      {"http://user@/", std::nullopt},
      {"http://h:99999/", std::nullopt},
      {"http://h:x/", std::nullopt},
      {"http://-x-.com/", "-x-.com"},
      {"http://a..b/", "a..b"},
      {"HTTP://WWW.WWW.a/", "www.a"},
      {"wss://www.Site.org", "site.org"},
      {"foo://Host.Ex/p", "host.ex"},
      {"foo://", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"data:text/plain,x", std::nullopt},
      {"file:///etc", std::nullopt},
      {"file://localhost/etc", std::nullopt},
      {"file://Server/share", "server"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(TextAddress, StripBrackets) {
  EXPECT_EQ(address_strip_brackets("  <a@b.com>  "), "a@b.com");
  EXPECT_EQ(address_strip_brackets("<<a@b.com>>"), "a@b.com");
  EXPECT_EQ(address_strip_brackets("< a@b.com >"), "a@b.com");
  EXPECT_EQ(address_strip_brackets("Name <a@b.com>"), "Name <a@b.com");
}

TEST(TextEmail, Normalize) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"  <Jane.Doe@Example.COM>; ", "jane.doe@example.com"},
      {",a@b.c,", "a@b.c"},
      {"a@b", std::nullopt},
      {"jane doe@example.com", std::nullopt},
      {"a@b@c.com", std::nullopt},
      {"@b.com", std::nullopt},
      {"no-at-sign.com", std::nullopt},
      {"a@b.com\x01", std::nullopt},
      {"a\xe3\x80\x80" "b@c.com", std::nullopt},  // ideographic space inside
      {"a@.", "a@."},                              // no further checks
      {"J\xc3\x89@x.org", "j\xc3\x89@x.org"},      // only ASCII letters are lowered
  };
  for (const auto& c : cases) EXPECT_EQ(email_address_normalize(c.in), c.out) << c.in;

  std::string local(250, 'a');
  EXPECT_TRUE(email_address_normalize(local + "@b.c"));          // 254 bytes
  EXPECT_FALSE(email_address_normalize(local + "a@b.c"));        // 255 bytes
}

TEST(TextTimes, UtcTextAndDates) {
  EXPECT_EQ(utc_text_from_ms(1751119248123), "2025-06-28T14:00:48.123Z");
  EXPECT_EQ(utc_text_from_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(utc_text_from_ms(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(ms_to_ymd(0), "1970-01-01");
  EXPECT_EQ(ms_to_ymd(-1), "1969-12-31");
  EXPECT_EQ(ms_to_ymd(1751119248123), "2025-06-28");
  EXPECT_EQ(ms_to_ymd(253402300799999), "9999-12-31");
  EXPECT_EQ(ms_to_ymd(253402300800000), "");
  EXPECT_EQ(ms_to_ymd(-62167219200000), "0000-01-01");
  EXPECT_EQ(ms_to_ymd(-62167219200001), "");
  EXPECT_EQ(ms_to_ymd(std::numeric_limits<int64_t>::max()), "");
  EXPECT_EQ(ms_to_ymd(std::numeric_limits<int64_t>::min()), "");
}

TEST(TextTimes, NowUtcTextIsTheCurrentTime) {
  int64_t before = now_ms();
  std::string text = now_utc_text();
  int64_t after = now_ms();
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << text;
  EXPECT_GE(text, utc_text_from_ms(before));
  EXPECT_LE(text, utc_text_from_ms(after));
}

TEST(TextLocalDay, EndOfTheLocalDay) {
  const auto* new_york = time_zone_named("America/New_York");
  const auto* tokyo = time_zone_named("Asia/Tokyo");
  const auto* sao_paulo = time_zone_named("America/Sao_Paulo");
  ASSERT_TRUE(new_york && tokyo && sao_paulo);
  EXPECT_EQ(time_zone_named("Nowhere/Atlantis"), nullptr);

  // 2024-07-01 12:00Z is 08:00 in New York; the day ends 23:59:59 EDT = 03:59:59Z.
  EXPECT_EQ(local_day_end_ms(1719835200000, new_york), 1719892799000);
  // The day daylight saving starts has 23 hours; its end is still 23:59:59 local.
  EXPECT_EQ(local_day_end_ms(1710072000000, new_york), 1710129599000);
  // 2024-07-01 20:00Z is already 2 July in Tokyo.
  EXPECT_EQ(local_day_end_ms(1719864000000, tokyo), 1719932399000);
  // Null means UTC.
  EXPECT_EQ(local_day_end_ms(1719864000000, nullptr), 1719878399000);
  // On 2018-02-17 São Paulo's clocks went from 24:00 back to 23:00, so 23:59:59 happened
  // twice: the input comes back unchanged.
  EXPECT_EQ(local_day_end_ms(1518876000000, sao_paulo), 1518876000000);
  // Out of range: unchanged.
  EXPECT_EQ(local_day_end_ms(std::numeric_limits<int64_t>::max(), tokyo), std::numeric_limits<int64_t>::max());
}

// Sets TZ for one test and puts the old value back.
class TzEnv {
 public:
  explicit TzEnv(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", value, 1);
  }
  ~TzEnv() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TextLocalDay, LocalTimeZoneFollowsTzAndFallsBackToUtc) {
  {
    TzEnv tz("Asia/Tokyo");
    EXPECT_EQ(local_time_zone(), time_zone_named("Asia/Tokyo"));
    EXPECT_EQ(local_day_end_ms(1719864000000), 1719932399000);
  }
  {
    TzEnv tz(":/usr/share/zoneinfo/America/New_York");
    EXPECT_EQ(local_time_zone(), time_zone_named("America/New_York"));
  }
  {
    TzEnv tz("Nowhere/Atlantis");
    EXPECT_EQ(local_time_zone(), time_zone_named("UTC"));
    EXPECT_EQ(local_day_end_ms(1719864000000), 1719878399000);
  }
}

TEST(TextMoney, MinorDigits) {
  EXPECT_EQ(currency_minor_digits("jpy"), 0);
  EXPECT_EQ(currency_minor_digits("XPF"), 0);
  EXPECT_EQ(currency_minor_digits("Kwd"), 3);
  EXPECT_EQ(currency_minor_digits("USD"), 2);
  EXPECT_EQ(currency_minor_digits(""), 2);
  EXPECT_EQ(currency_minor_digits("ZZZ"), 2);
}

TEST(TextMoney, Format) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t amount;
    const char* code;
    const char* text;
  } cases[] = {
      {0, "usd", "0.00 USD"},
      {-5, "USD", "-0.05 USD"},
      {-123456, "USD", "-1,234.56 USD"},
      {1234, "kwd", "1.234 KWD"},
      {5, "EUR", "0.05 EUR"},
      {12345678, "JPY", "12,345,678 JPY"},
      {5000, "JPY", "5,000 JPY"},
      {999, "JPY", "999 JPY"},
      {100000, "USD", "1,000.00 USD"},
      {1234, "", "12.34 "},
      {kMax, "USD", "92,233,720,368,547,758.07 USD"},
      // The most negative amount has no positive counterpart in 64 bits.
      {kMin, "USD", "-92,233,720,368,547,758.08 USD"},
      {kMin, "JPY", "-9,223,372,036,854,775,808 JPY"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_money(c.amount, c.code), c.text) << c.amount << " " << c.code;
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

TEST(SignedDecimal, OptionalSignThenDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {{"12", 12},   {"+5", 5},     {"-4", -4},   {"0", 0},
               {"", {}},     {"+", {}},     {"-", {}},    {"+-5", {}},
               {" 7", {}},   {"7.5", {}},   {"1e3", {}},  {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", {}}};
  for (const auto& c : cases) EXPECT_EQ(signed_decimal_parse(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tv
