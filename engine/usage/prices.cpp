// Model list prices: reading price lists, loading the shipped one, finding and applying a price.
#include "engine/usage/prices.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/usage/parse.h"

namespace tv {
namespace {

constexpr std::string_view kShippedSetting = "prices.shipped";

std::unexpected<Error> price_error(std::string_view what) { return fail("invalid type: ", what, ", expected struct Price"); }

constexpr const char* kFields[] = {"id",    "provider",   "model",          "speed",          "currency",
                                   "input", "output",     "cache_read",     "cache_write_5m", "cache_write_1h",
                                   "valid_from_ms", "valid_to_ms", "source"};
constexpr size_t kRequiredArray = 10;  // through cache_write_1h

Result<Price> price_from_fields(const std::vector<const Json*>& f) {
  Price p;
  auto text = [&](size_t i, std::string& out, bool required) -> bool {
    if (!f[i] || f[i]->is_null()) return !required;
    if (!f[i]->is_string()) return false;
    out = f[i]->get<std::string>();
    return true;
  };
  auto number = [&](size_t i, int64_t& out, bool required) -> bool {
    if (!f[i]) return !required;
    auto v = json_whole_int64(*f[i]);
    if (!v) return false;
    out = *v;
    return true;
  };
  if (f[0] && !f[0]->is_null()) {
    auto v = json_whole_int64(*f[0]);
    if (!v) return price_error("id");
    p.id = *v;
  }
  if (!text(1, p.provider, true)) return price_error("provider");
  if (!text(2, p.model, true)) return price_error("model");
  if (!text(3, p.speed, false)) return price_error("speed");
  if (!text(4, p.currency, true)) return price_error("currency");
  int64_t* amounts[] = {&p.input, &p.output, &p.cache_read, &p.cache_write_5m, &p.cache_write_1h};
  for (size_t i = 0; i < 5; ++i)
    if (!number(5 + i, *amounts[i], true)) return price_error(kFields[5 + i]);
  if (!number(10, p.valid_from_ms, false)) return price_error("valid_from_ms");
  if (f[11] && !f[11]->is_null()) {
    auto v = json_whole_int64(*f[11]);
    if (!v) return price_error("valid_to_ms");
    p.valid_to_ms = *v;
  }
  if (!text(12, p.source, false)) return price_error("source");
  return p;
}

Result<Price> price_from_json(const Json& v) {
  std::vector<const Json*> f(std::size(kFields), nullptr);
  if (v.is_array()) {
    if (v.size() < kRequiredArray || v.size() > f.size()) return price_error("array length");
    for (size_t i = 0; i < v.size(); ++i) f[i] = &v[i];
    return price_from_fields(f);
  }
  if (!v.is_object()) return price_error("not an object");
  for (size_t i = 0; i < f.size(); ++i)
    if (v.contains(kFields[i])) f[i] = &v[kFields[i]];
  return price_from_fields(f);
}

// Checks a price of a list before it is stored.
Result<void> price_check(const Price& p) {
  if (text_trim(p.model).empty() || text_trim(p.currency).empty()) return fail("a price needs a model and a currency");
  const std::pair<const char*, int64_t> amounts[] = {{"input", p.input},
                                                     {"output", p.output},
                                                     {"cache read", p.cache_read},
                                                     {"cache write, 5 minutes", p.cache_write_5m},
                                                     {"cache write, 1 hour", p.cache_write_1h}};
  for (const auto& [name, amount] : amounts)
    if (amount < 0)
      return fail("the price of ", name, " for ", p.model, " is below zero (", std::to_string(amount), "); it was refused");
  return {};
}

const Price* price_find_exact(const std::vector<Price>& list, std::string_view provider, std::string_view model,
                              std::string_view speed, int64_t at) {
  for (const auto& p : list)
    if (p.provider == provider && p.model == model && p.speed == speed && p.valid_from_ms <= at &&
        (!p.valid_to_ms || at < *p.valid_to_ms))
      return &p;
  return nullptr;
}

}  // namespace

Result<PriceList> prices_json_parse(std::string_view text) {
  auto doc = json_parse_strict(text);
  if (!doc) return fail(doc.error().display(), ", expected struct Shipped");
  if (!doc->is_object()) return fail("invalid type, expected struct Shipped");
  PriceList list;
  auto as_of = json_text_member(*doc, "as_of");
  const Json& prices = json_member(*doc, "prices");
  if (!as_of || !prices.is_array()) return fail("missing field as_of or prices, expected struct Shipped");
  list.as_of = *as_of;
  for (const auto& item : prices) {
    auto p = price_from_json(item);
    if (!p) return std::unexpected(p.error());
    list.prices.push_back(std::move(*p));
  }
  return list;
}

Result<void> prices_shipped_load(Db& db) { return prices_list_load(db, shipped_prices_text()); }

Result<void> prices_list_load(Db& db, std::string_view document) {
  auto list = prices_json_parse(document);
  if (!list) return fail("the price list that came with the app cannot be read");
  auto done = settings_get(db, kShippedSetting);
  if (!done) return std::unexpected(done.error());
  if (*done && **done == list->as_of) return {};
  for (const auto& p : list->prices)
    if (auto ok = price_check(p); !ok) return ok;
  {
    auto c = db.lock();
    auto stored = c->transaction([&](Conn& conn) -> Result<void> {
      auto st = conn.prepare(
          "INSERT OR IGNORE INTO prices(provider, model, speed, currency, input, output, cache_read, "
          "cache_write_5m, cache_write_1h, valid_from_ms, valid_to_ms, source) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
      if (!st) return std::unexpected(st.error());
      const std::string source = "shipped " + list->as_of;
      for (const auto& p : list->prices) {
        st->reset();
        st->bind(1, p.provider).bind(2, p.model).bind(3, p.speed).bind(4, p.currency);
        st->bind(5, p.input).bind(6, p.output).bind(7, p.cache_read).bind(8, p.cache_write_5m);
        st->bind(9, p.cache_write_1h).bind(10, p.valid_from_ms).bind(11, p.valid_to_ms).bind(12, source);
        if (auto r = st->run(); !r) return r;
      }
      return {};
    });
    if (!stored) return stored;
  }
  return settings_set(db, kShippedSetting, list->as_of);
}

Result<std::vector<Price>> price_rows_load(Conn& c) {
  return c.rows(
      "SELECT id, provider, model, speed, currency, input, output, cache_read, cache_write_5m, cache_write_1h, "
      "valid_from_ms, valid_to_ms, source FROM prices ORDER BY valid_from_ms DESC, id",
      [](const Stmt& row) {
        Price p;
        p.id = row.int64(0);
        p.provider = row.text(1);
        p.model = row.text(2);
        p.speed = row.text(3);
        p.currency = row.text(4);
        p.input = row.int64(5);
        p.output = row.int64(6);
        p.cache_read = row.int64(7);
        p.cache_write_5m = row.int64(8);
        p.cache_write_1h = row.int64(9);
        p.valid_from_ms = row.int64(10);
        if (!row.is_null(11)) p.valid_to_ms = row.int64(11);
        p.source = row.text(12);
        return p;
      });
}

const Price* price_find(const std::vector<Price>& list, std::string_view provider, std::string_view model,
                        std::string_view speed, int64_t at_ms) {
  if (const Price* p = price_find_exact(list, provider, model, speed, at_ms)) return p;
  // A dated model name (claude-haiku-4-5-20251001) is priced as its base model.
  if (model.size() > 9 && model[model.size() - 9] == '-') {
    std::string_view date = model.substr(model.size() - 8);
    if (std::all_of(date.begin(), date.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return price_find_exact(list, provider, model.substr(0, model.size() - 9), speed, at_ms);
  }
  return nullptr;
}

int64_t price_cost_micro(const Price& p, const UsageReading& r) {
  // Exact in 128 bits; adding half a million before the truncating division rounds half up.
  __int128 sum = static_cast<__int128>(r.input_uncached) * p.input + static_cast<__int128>(r.cache_read) * p.cache_read +
                 static_cast<__int128>(r.cache_write_5m) * p.cache_write_5m +
                 static_cast<__int128>(r.cache_write_1h) * p.cache_write_1h +
                 static_cast<__int128>(r.output) * p.output + 500000;
  __int128 cost = sum / 1000000;
  if (cost > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(cost);
}

bool claude_model_same(std::string_view a, std::string_view b) {
  auto clean = [](std::string_view s) {
    std::string t(text_trim(s));
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto open = t.find('['); open != std::string::npos && !t.empty() && t.back() == ']') t.resize(open);
    return std::string(text_trim(t));
  };
  const std::string x = clean(a), y = clean(b);
  if (x.empty() || y.empty()) return x == y;
  if (x == y) return true;
  auto dated = [](const std::string& longer, const std::string& shorter) {
    if (longer.size() != shorter.size() + 9 || longer.compare(0, shorter.size(), shorter) != 0) return false;
    if (longer[shorter.size()] != '-') return false;
    return std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(shorter.size()) + 1, longer.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dated(x, y) || dated(y, x)) return true;
  auto alias_of = [](const std::string& alias, const std::string& full) {
    static constexpr std::string_view kFamilies[] = {"opus", "sonnet", "haiku", "fable"};
    if (std::find(std::begin(kFamilies), std::end(kFamilies), alias) == std::end(kFamilies)) return false;
    const std::string dashed = "-" + alias;
    auto at = full.find(dashed);
    return full.rfind("claude", 0) == 0 && at != std::string::npos &&
           (at + dashed.size() == full.size() || full[at + dashed.size()] == '-');
  };
  return alias_of(x, y) || alias_of(y, x);
}

}  // namespace tv
