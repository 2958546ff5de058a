// Model list prices: the price record, the list that ships inside the program, loading it
// into `prices` once per list date, finding the price in force for a call and the cost rule.
// Amounts are millionths of the currency for one million tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Conn;
class Db;
struct UsageReading;

struct Price {
  std::optional<int64_t> id;
  std::string provider, model, speed, currency;
  int64_t input = 0, output = 0, cache_read = 0, cache_write_5m = 0, cache_write_1h = 0;
  int64_t valid_from_ms = 0;
  std::optional<int64_t> valid_to_ms;
  std::string source;
};

/// A price list document: its date and its prices.
struct PriceList {
  std::string as_of;
  std::vector<Price> prices;
};

/// The price list document that ships inside the program.
std::string_view shipped_prices_text();

/// Reads a price list document; the error names the expected kind ("struct Shipped",
/// "struct Price") and what was wrong.
Result<PriceList> prices_json_parse(std::string_view text);

/// Loads the shipped list into `prices` unless the setting `prices.shipped` already holds its
/// date; existing rows with the same key stay. The first refused price stops the load.
Result<void> prices_shipped_load(Db& db);
/// The same for a given document (the shipped one in production).
Result<void> prices_list_load(Db& db, std::string_view document);

/// Every row of `prices`, newest `valid_from_ms` first. The caller holds the lock.
Result<std::vector<Price>> price_rows_load(Conn& c);

/// The price in force for a call, or, for a model ending in "-" and an eight-digit date,
/// that of its base model; null when none holds.
const Price* price_find(const std::vector<Price>& list, std::string_view provider, std::string_view model,
                        std::string_view speed, int64_t at_ms);

/// True when two model names name the same model: equal after dropping a bracketed suffix
/// and case, one a family alias (opus, sonnet, haiku, fable) of the other, or one the other
/// followed by a dash and an eight-digit date.
bool claude_model_same(std::string_view a, std::string_view b);

/// The cost of a call in millionths of the price's currency, rounded half up.
int64_t price_cost_micro(const Price& price, const UsageReading& r);

}  // namespace tv
