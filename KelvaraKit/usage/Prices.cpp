/*
 * Reads token prices per model from JSON and turns token counts into dollars. A carried table that
 * cannot be used makes parsePinned throw, while parseOverrides describes the user's mistake in
 * words; withOverrides joins the two. find() asks the overrides first and the carried rules after
 * them, and Pricing remembers its answer per model. Tokens of a model without a price are not
 * counted as free: the model is noted in CostSum::unpriced.
 */
#include "Prices.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Files.hpp"
#include "Folders.hpp"
#include "Saturating.hpp"

namespace kelvara {

// The pinned table's text, made from ApiPrices.json by the build.
extern const char* const apiPricesJson;

namespace {

namespace dom = simdjson::dom;

constexpr double perMillion = 1e-6;

// Missing prices of a kind: a cache write or read that the source gives no price for costs
// what input does (the provider charges nothing apart for it), and an hour's write what a
// five minutes' write does.
struct Partial {
    // Optional, so that a price given as 0 stays different from one not given.
    std::optional<double> input, output, cacheWrite5m, cacheWrite1h, cacheRead;

    // The fallback serves input and output only; cache prices follow the input price of the same
    // set. A tier that gives just input 6, over a base with input 3 and cache read 0.3, reads its
    // cache at 6 and takes its output price from the base. The order of the lines matters, as each
    // default builds on a price set above it.
    KindPrices resolve(const KindPrices* fallback) const {
        KindPrices prices;
        prices.input = input.value_or(fallback ? fallback->input : 0);
        prices.output = output.value_or(fallback ? fallback->output : 0);
        prices.cacheWrite5m = cacheWrite5m.value_or(prices.input);
        prices.cacheWrite1h = cacheWrite1h.value_or(prices.cacheWrite5m);
        prices.cacheRead = cacheRead.value_or(prices.input);
        return prices;
    }
};

// A price field of `object`, by its name in either file; false when `key` is none of them.
bool priceField(std::string_view key, Partial& into, std::optional<double>*& slot) {
    // Hands back the field's address instead of storing anything, so the caller can check the
    // value before it lands there.
    if (key == "input")
        slot = &into.input;
    else if (key == "output")
        slot = &into.output;
    else if (key == "cacheWrite5m")
        slot = &into.cacheWrite5m;
    else if (key == "cacheWrite1h")
        slot = &into.cacheWrite1h;
    else if (key == "cacheRead")
        slot = &into.cacheRead;
    else
        return false;
    return true;
}

std::optional<double> number(dom::element value) {
    double d = 0;
    // Takes whole and fractional JSON numbers alike, so 3 and 3.0 are the same price; the text "3"
    // is not a number and gives nothing.
    if (value.is_double() || value.is_int64() || value.is_uint64()) {
        if (!value.get_double().get(d))
            return d;
    }
    return std::nullopt;
}

std::string describe(dom::element value) {
    std::string text = simdjson::minify(value);
    // 37 characters and three dots keep a message's quoted value at 40.
    if (text.size() > 40)
        text = text.substr(0, 37) + "...";
    return text;
}

// One model's prices; `problem` says what is wrong, prefixed with `where`.
std::optional<ModelPrice> parseModel(dom::object object, const std::string& where, bool strict,
                                     std::string& problem) {
    // Fields are only gathered in the loop and resolved after it, because the defaults depend on
    // other fields and JSON keys may come in any order.
    Partial base, tier;
    std::optional<std::int64_t> above;
    bool hasTier = false;
    auto price = [&](std::string_view key, dom::element value, Partial& into,
                     const std::string& at) {
        std::optional<double>* slot = nullptr;
        // Without strict an unknown key is passed over. With it, the comma expression writes the
        // problem and yields false, so a misspelt "ouput" is reported instead of losing its price
        // unnoticed.
        if (!priceField(key, into, slot))
            return !strict || (problem = at + ": unknown key \"" + std::string(key) + "\"", false);
        const auto d = number(value);
        if (!d || !std::isfinite(*d) || *d < 0) {
            problem = at + ": \"" + std::string(key) + "\" is " + describe(value) +
                      ", not a price (dollars per million tokens, 0 or more)";
            return false;
        }
        *slot = *d;
        return true;
    };
    for (auto [key, value] : object) {
        if (key == "longContext") {
            dom::object long_;
            if (value.get_object().get(long_)) {
                problem = where + ": \"longContext\" is not an object";
                return std::nullopt;
            }
            hasTier = true;
            for (auto [tierKey, tierValue] : long_) {
                if (tierKey == "above") {
                    const auto d = number(tierValue);
                    // Written as not at least 1 so that NaN fails too. The upper bound keeps the
                    // conversion to an integer exact, as doubles hold every whole number up to
                    // about 9e15.
                    if (!d || !(*d >= 1) || *d > 1e15 || std::floor(*d) != *d) {
                        problem = where + ": \"longContext\" \"above\" is " + describe(tierValue) +
                                  ", not a count of tokens";
                        return std::nullopt;
                    }
                    above = static_cast<std::int64_t>(*d);
                } else if (!price(tierKey, tierValue, tier, where + ": \"longContext\"")) {
                    return std::nullopt;
                }
            }
            // Checked after the inner loop, since "above" may come last; the tier built below
            // dereferences it.
            if (!above) {
                problem = where + ": \"longContext\" has no \"above\"";
                return std::nullopt;
            }
        } else if (key == "id" || key == "provider" || key == "match") {
            // The carried table has these keys beside the prices, and parsePinned reads the id and
            // match itself. In an override the model's name is the key of the object, so they have
            // no place there.
            if (strict) {
                problem = where + ": unknown key \"" + std::string(key) + "\"";
                return std::nullopt;
            }
        } else if (!price(key, value, base, where)) {
            return std::nullopt;
        }
    }
    // Asked of the base only: a tier takes what it lacks from here. It also means the 0 in resolve
    // never stands in for a missing base price.
    if (!base.input || !base.output) {
        problem = where + ": needs both \"input\" and \"output\"";
        return std::nullopt;
    }
    ModelPrice model;
    model.prices = base.resolve(nullptr);
    if (hasTier)
        model.longContext = ModelPrice::LongContext{*above, tier.resolve(&model.prices)};
    return model;
}

// A missing key or one that is not a list gives an empty result, and items that are not text are
// skipped, so a model need not have every sort of rule.
std::vector<std::string> strings(dom::object match, std::string_view key) {
    std::vector<std::string> found;
    dom::array list;
    if (match[key].get_array().get(list))
        return found;
    for (dom::element item : list) {
        std::string_view text;
        if (!item.get_string().get(text))
            found.emplace_back(text);
    }
    return found;
}

}  // namespace

double KindPrices::dollars(const TokenCounts& counts) const {
    // A negative count is taken as 0, so that one kind cannot lower the cost of the others.
    auto part = [](std::int64_t tokens, double price) {
        return static_cast<double>(std::max<std::int64_t>(0, tokens)) * price;
    };
    // Prices are per million tokens and scaled once at the end: 1,000,000 input at 3 and 200,000
    // output at 15 make 6,000,000, which is 6 dollars.
    return (part(counts.input, input) + part(counts.output, output) +
            part(counts.cacheWrite5m, cacheWrite5m) + part(counts.cacheWrite1h, cacheWrite1h) +
            part(counts.cacheRead, cacheRead)) *
           perMillion;
}

double ModelPrice::dollars(const TokenCounts& counts, std::int64_t requestPrompt) const {
    // Passing the threshold moves the whole request to the tier's prices, not just the tokens
    // beyond it. With above at 200,000, a prompt of 200,000 still has the base prices and one of
    // 200,001 does not.
    if (longContext && requestPrompt > longContext->above)
        return longContext->prices.dollars(counts);
    return prices.dollars(counts);
}

// One hit in any of the four lists is enough, and comparisons are case sensitive.
bool PriceTable::Rules::matches(std::string_view model) const {
    auto any = [&](const std::vector<std::string>& list, auto test) {
        return std::any_of(list.begin(), list.end(), test);
    };
    return any(equals, [&](const std::string& s) { return model == s; }) ||
           any(startsWith, [&](const std::string& s) { return model.starts_with(s); }) ||
           any(endsWith, [&](const std::string& s) { return model.ends_with(s); }) ||
           any(contains, [&](const std::string& s) { return model.find(s) != model.npos; });
}

PriceTable PriceTable::parsePinned(std::string_view json) {
    // The parser owns the parsed document, and the elements and string views taken from it point
    // into it, so it has to live as long as they are used.
    dom::parser parser;
    dom::object top;
    // get() returns an error code, so a true condition here and below means failure and a negated
    // one success.
    if (parser.parse(json.data(), json.size()).get_object().get(top))
        throw std::runtime_error("the price table is not a JSON object");
    PriceTable table;
    std::string_view text;
    if (!top["date"].get_string().get(text))
        table.date_ = text;
    if (!top["source"].get_string().get(text))
        table.source_ = text;
    dom::array models;
    if (top["models"].get_array().get(models))
        throw std::runtime_error("the price table has no models");
    for (dom::element item : models) {
        dom::object object;
        std::string_view id;
        if (item.get_object().get(object) || object["id"].get_string().get(id))
            throw std::runtime_error("a model of the price table has no id");
        std::string problem;
        // The id serves as the prefix of error messages, so the exception names the model at
        // fault.
        auto model = parseModel(object, std::string(id), false, problem);
        if (!model)
            throw std::runtime_error(problem);
        model->id = id;
        Rules rules;
        dom::object match;
        if (!object["match"].get_object().get(match)) {
            rules.equals = strings(match, "equals");
            rules.startsWith = strings(match, "startsWith");
            rules.endsWith = strings(match, "endsWith");
            rules.contains = strings(match, "contains");
        }
        // A model matches its own id even when its rules leave it out or it has none.
        if (std::find(rules.equals.begin(), rules.equals.end(), id) == rules.equals.end())
            rules.equals.emplace_back(id);
        table.models_.emplace_back(std::move(rules), std::move(*model));
    }
    return table;
}

PriceTable::Overrides PriceTable::parseOverrides(std::string_view json) {
    // The file counts as a whole: the first bad entry clears the models read before it, so the
    // caller gets either a problem or a full list.
    Overrides result;
    dom::parser parser;
    dom::element document;
    if (auto error = parser.parse(json.data(), json.size()).get(document)) {
        result.problem = std::string("not JSON (") + simdjson::error_message(error) + ")";
        return result;
    }
    dom::object top;
    if (document.get_object().get(top)) {
        result.problem = "not a JSON object";
        return result;
    }
    dom::object models;
    bool hasModels = false;
    for (auto [key, value] : top) {
        if (key != "models") {
            result.problem = "unknown key \"" + std::string(key) + "\" (only \"models\")";
            return result;
        }
        if (value.get_object().get(models)) {
            result.problem = "\"models\" is not an object of model names";
            return result;
        }
        hasModels = true;
    }
    // hasModels is tested first because models refers to no object until the key has been found.
    if (!hasModels || models.size() == 0) {
        result.problem = "no \"models\"";
        return result;
    }
    for (auto [key, value] : models) {
        const std::string pattern(key);
        dom::object object;
        // A lone star would leave an empty prefix in find(), which every model name starts with,
        // and so put one price on all of them.
        if (pattern.empty() || pattern == "*") {
            result.problem = "a model name \"" + pattern + "\" that names no model";
            result.models.clear();
            return result;
        }
        if (value.get_object().get(object)) {
            result.problem = pattern + ": not an object of prices";
            result.models.clear();
            return result;
        }
        auto model = parseModel(object, pattern, true, result.problem);
        if (!model) {
            result.models.clear();
            return result;
        }
        // The id drops the star, "acme-*" becoming "acme-", while the pattern stored beside it
        // keeps the star that find() looks for.
        model->id = pattern.ends_with('*') ? pattern.substr(0, pattern.size() - 1) : pattern;
        result.models.emplace_back(pattern, std::move(*model));
    }
    return result;
}

const PriceTable& PriceTable::pinned() {
    // Parsed on the first call, by one thread while others wait. If parsing throws, the table
    // stays unset and the next call tries again.
    static const PriceTable table = parsePinned(apiPricesJson);
    return table;
}

std::filesystem::path PriceTable::overrideFile() {
    return Folders::kelvaraConfig() / "prices.json";
}

PriceTable PriceTable::withOverrides(const std::filesystem::path& file, std::string* problem) {
    // A copy, so the shared pinned table never gets a user's overrides. They are set only at the
    // very end, so every earlier return gives the carried prices alone.
    PriceTable table = pinned();
    if (file.empty())
        return table;
    auto fail = [&](const std::string& why) {
        if (problem != nullptr)
            *problem = file.string() + ": " + why + "; ignored, the carried prices are used";
        return table;
    };
    // A settings file: a link to one in a dotfiles folder is the user's choice.
    std::error_code error;
    const std::optional<std::string> text = Files::read(file, 1 << 20, error, Files::Links::follow);
    if (!text) {
        if (error == std::errc::no_such_file_or_directory)
            return table;  // no override
        return fail(error.message());
    }
    Overrides overrides = parseOverrides(*text);
    if (!overrides.problem.empty())
        return fail(overrides.problem);
    table.overrides_ = std::move(overrides.models);
    return table;
}

const ModelPrice* PriceTable::find(std::string_view model) const {
    if (model.empty())
        return nullptr;
    // The first match wins, in the file's order: with "acme-*" ahead of "acme-large", the second
    // is never reached. An override replaces the carried price entirely, so one without a
    // long-context tier charges its base prices for any prompt.
    for (const auto& [pattern, price] : overrides_) {
        if (pattern.ends_with('*')
                ? model.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))
                : model == pattern) {
            // Points into this table, so it is good only while the table lives and its models stay
            // unchanged.
            return &price;
        }
    }
    // The order counts here as well: a broad rule early in the table hides a narrower one after
    // it.
    for (const auto& [rules, price] : models_) {
        if (rules.matches(model))
            return &price;
    }
    return nullptr;
}

void CostSum::add(const CostSum& other) {
    dollars += other.dollars;
    // Goes through addUnpriced so that a model unpriced in both sums is listed once.
    for (ModelID model : other.unpriced)
        addUnpriced(model);
}

void CostSum::addUnpriced(ModelID model) {
    // The list is kept sorted by number and without repeats, which this search relies on: 3 added
    // to 2, 5 gives 2, 3, 5, and 5 added again changes nothing.
    auto at = std::lower_bound(unpriced.begin(), unpriced.end(), model,
                               [](ModelID a, ModelID b) { return a.number() < b.number(); });
    if (at == unpriced.end() || *at != model)
        unpriced.insert(at, model);
}

// looked_ is kept apart from found_ because a null pointer is an answer too: a model without a
// price is searched for once, not on every entry. Both are indexed by model number and grow
// together, so number 7 makes them 8 long. The pointers lead into the table, which must outlast
// them.
const ModelPrice* Pricing::price(ModelID model) {
    const std::uint32_t n = model.number();
    if (n >= looked_.size()) {
        looked_.resize(n + 1, false);
        found_.resize(n + 1, nullptr);
    }
    if (!looked_[n]) {
        looked_[n] = true;
        found_[n] = table_->find(model.text());
    }
    return found_[n];
}

void Pricing::add(const UsageEntry& entry, CostSum& into) {
    const TokenCounts counts = entry.counts();
    // An entry without tokens must not list its model as unpriced, or an empty record would turn
    // an exact cost into a lower bound.
    if (counts.total() <= 0)
        return;
    // Priced entry by entry, because the tier depends on the prompt of the single request, which
    // summed counts no longer tell.
    if (const ModelPrice* found = price(entry.model()))
        into.dollars += found->dollars(counts, entry.requestPrompt());
    else
        into.addUnpriced(entry.model());
}

void Pricing::add(ModelID model, const TokenCounts& counts, CostSum& into) {
    if (counts.total() <= 0)
        return;
    // No request's prompt size is known here, so the base prices apply even to a model with a
    // long-context tier.
    if (const ModelPrice* found = price(model))
        into.dollars += found->prices.dollars(counts);
    else
        into.addUnpriced(model);
}

std::string formatDollars(double dollars, bool lowerBound) {
    char text[64];
    const char* prefix = lowerBound ? "\u2265 $" : "$";
    // An amount under half a cent would round to $0.00 and look free; an exact 0 goes on and is
    // written that way. A lower bound cannot say "less than", as the real cost may be higher.
    if (dollars > 0 && dollars < 0.005)
        return lowerBound ? "\u2265 $0.00" : "< $0.01";
    if (dollars >= 100) {
        std::snprintf(text, sizeof text, "%s%.0f", prefix, dollars);
    } else {
        std::snprintf(text, sizeof text, "%s%.2f", prefix, dollars);
    }
    std::string out = text;
    // Thousands apart: "$12,480".
    const std::size_t digits = out.find_first_of("0123456789");
    const std::size_t end = out.find('.') == std::string::npos ? out.size() : out.find('.');
    // Working from the right, each comma shifts only text already dealt with. "$1234567" becomes
    // "$1234,567" and then "$1,234,567"; three digits or fewer before the point get none.
    for (std::size_t at = end; at > digits + 3; at -= 3)
        out.insert(at - 3, ",");
    return out;
}

}  // namespace kelvara
