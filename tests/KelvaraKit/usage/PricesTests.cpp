/*
 * Checks how token counts become dollars and how those dollars are summed and worded. A
 * PriceTable, carried or extended from an override file, finds a model's price; Pricing applies it
 * to a usage entry and adds the result to a CostSum, which also remembers the models it could not
 * price. Breakdown and largestShares group entries on top of that, and the spending texts and
 * Readout turn the sums into lines. Throughout, a missing price has to surface as a lower bound
 * and not vanish into a total that looks complete.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Breakdown.hpp"
#include "Prices.hpp"
#include "Readout.hpp"
#include "Spending.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

// The published list prices these cases are worked out with, per million tokens.
// Claude Sonnet 4.5: input 3, output 15, 5-minute cache write 3.75, 1-hour 6, cache read
// 0.30; a request with more than 200,000 input tokens: 6, 22.50, 7.50, 12, 0.60.
// GPT-5: input 1.25, cached input 0.125, output 10 (reasoning is billed as output).
TEST(Prices, TheCarriedTableHoldsThePublishedPrices) {
    const PriceTable& table = PriceTable::pinned();
    EXPECT_FALSE(table.date().empty());
    EXPECT_NE(table.source().find("genai-prices"), std::string::npos);

    // The lookup takes the dated name a log holds and returns the entry under its undated id, so
    // the id found can differ from the name asked for.
    const ModelPrice* sonnet = table.find("claude-sonnet-4-5-20250929");
    ASSERT_NE(sonnet, nullptr);
    EXPECT_EQ(sonnet->id, "claude-sonnet-4-5");
    // KindPrices runs input, output, 5-minute write, 1-hour write, cache read. TokenCounts below
    // runs input, 5-minute write, 1-hour write, cache read, output, so the two lists cannot be
    // lined up by position.
    EXPECT_EQ(sonnet->prices, (KindPrices{3, 15, 3.75, 6, 0.3}));
    ASSERT_TRUE(sonnet->longContext);
    EXPECT_EQ(sonnet->longContext->above, 200'000);
    EXPECT_EQ(sonnet->longContext->prices, (KindPrices{6, 22.5, 7.5, 12, 0.6}));

    const ModelPrice* gpt5 = table.find("gpt-5");
    ASSERT_NE(gpt5, nullptr);
    // No separate price for cache writes: they cost what input does.
    EXPECT_EQ(gpt5->prices, (KindPrices{1.25, 10, 1.25, 1.25, 0.125}));
    EXPECT_FALSE(gpt5->longContext);

    // The names the tools write.
    for (const char* model : {"claude-opus-4-5-20251101", "claude-haiku-4-5-20251001",
                              "claude-sonnet-4-5", "gpt-5-codex", "gpt-5.1-codex-max"}) {
        EXPECT_NE(table.find(model), nullptr) << model;
    }
    for (const char* model : {"", "<synthetic>", "a-model-nobody-priced"})
        EXPECT_EQ(table.find(model), nullptr) << model;
}

// The size of the request's prompt selects one tier, and that tier then prices each kind of token,
// output included. There is no split in which only the tokens past the threshold cost more.
TEST(Prices, ARequestIsPricedWholeAtItsTier) {
    const ModelPrice& sonnet = *PriceTable::pinned().find("claude-sonnet-4-5-20250929");
    const ModelPrice& gpt5 = *PriceTable::pinned().find("gpt-5");
    struct Case {
        const char* what;
        const ModelPrice& model;
        TokenCounts counts;
        std::int64_t requestPrompt;  // -1: the record's own
        double dollars;
    };
    // The threshold case also shows that output is no part of the prompt: 200,000 cached and 1,000
    // output tokens stay in the lower tier, at 0.06 + 0.015 = 0.075 dollars. With output counted,
    // the prompt would be 201,000 and the higher prices would apply.
    const Case cases[] = {
        // 1,000 x 3 + 10,000 x 3.75 + 20,000 x 6 + 100,000 x 0.30 + 2,000 x 15
        {"Sonnet, both cache writes, below the threshold",
         sonnet,
         {1'000, 10'000, 20'000, 100'000, 2'000},
         -1,
         0.2205},
        // 211,000 input tokens: 1,000 x 6 + 10,000 x 7.50 + 20,000 x 12 + 180,000 x 0.60
        // + 2,000 x 22.50, output included
        {"Sonnet, both cache writes, above the threshold",
         sonnet,
         {1'000, 10'000, 20'000, 180'000, 2'000},
         -1,
         0.474},
        // Exactly 200,000 is not above it.
        {"Sonnet at the threshold", sonnet, {0, 0, 0, 200'000, 1'000}, -1, 0.075},
        // A later copy of a streamed reply adds output only; its request was long.
        {"Sonnet, output of a long request", sonnet, {0, 0, 0, 0, 500}, 211'000, 0.01125},
        {"Sonnet, output of a short request", sonnet, {0, 0, 0, 0, 500}, 150'000, 0.0075},
        // 10,000 input of which 8,000 cached, 1,500 output of which 1,000 reasoning:
        // 2,000 x 1.25 + 8,000 x 0.125 + 1,500 x 10
        {"GPT-5 with cached input and reasoning", gpt5, {2'000, 0, 0, 8'000, 1'500}, -1, 0.0185},
        {"GPT-5 has no long tier", gpt5, {300'000, 0, 0, 0, 0}, -1, 0.375},
    };
    for (const Case& c : cases) {
        // A negative value means the counts describe the whole request, so their own prompt
        // decides the tier. The two output-only cases need the explicit size, because their own
        // prompt is 0 and would select the lower tier even for the long request.
        const std::int64_t prompt = c.requestPrompt < 0 ? c.counts.prompt() : c.requestPrompt;
        EXPECT_NEAR(c.model.dollars(c.counts, prompt), c.dollars, 1e-12) << c.what;
        // The same through an entry, as the breakdowns price them.
        UsageEntry entry(1, "priced", c.counts, c.model.id);
        // Set only when the case gives a size; otherwise the entry has to arrive at the same tier
        // from its counts alone.
        if (c.requestPrompt >= 0)
            entry.setRequestPrompt(c.requestPrompt);
        // A fresh sum for each case, so that dollars from one case cannot leak into the next
        // comparison.
        CostSum sum;
        Pricing(PriceTable::pinned()).add(entry, sum);
        EXPECT_NEAR(sum.dollars, c.dollars, 1e-12) << c.what;
        EXPECT_FALSE(sum.isLowerBound()) << c.what;
    }
}

TEST(Prices, AModelWithoutAPriceMakesALowerBoundNotZero) {
    // One sum takes all five entries. Only the first has a price: 100,000 x 3 per million is 0.30
    // dollars.
    Pricing pricing(PriceTable::pinned());
    CostSum sum;
    pricing.add(UsageEntry(1, "s", TokenCounts{100'000, 0, 0, 0, 0}, "claude-sonnet-4-5"), sum);
    pricing.add(UsageEntry(2, "s", TokenCounts{5, 0, 0, 0, 5}, "a-local-model"), sum);
    pricing.add(UsageEntry(3, "s", TokenCounts{5, 0, 0, 0, 5}, "a-local-model"), sum);
    pricing.add(UsageEntry(4, "s", TokenCounts{5, 0, 0, 0, 5}), sum);  // no model named
    // Error placeholders name a model and hold no tokens: nothing is missing.
    pricing.add(UsageEntry(5, "s", TokenCounts{}, "<synthetic>"), sum);
    EXPECT_NEAR(sum.dollars, 0.3, 1e-12);
    // Distinct models are counted, not entries: the two a-local-model entries make one, and the
    // entry that names no model makes the other. The placeholder without tokens adds none.
    ASSERT_EQ(sum.unpriced.size(), 2u);
    EXPECT_TRUE(sum.isLowerBound());
    EXPECT_EQ(formatDollars(sum.dollars, sum.isLowerBound()), "\u2265 $0.30");
}

// Cents are shown for 41.2 but dropped for 612.4, and thousands are grouped. An amount above zero
// that would round to $0.00 reads "< $0.01", which keeps it apart from a true zero. The second
// argument marks a lower bound.
TEST(Prices, DollarsAreShownAsAPersonReadsThem) {
    EXPECT_EQ(formatDollars(0), "$0.00");
    EXPECT_EQ(formatDollars(0.004), "< $0.01");
    EXPECT_EQ(formatDollars(41.2), "$41.20");
    EXPECT_EQ(formatDollars(612.4), "$612");
    EXPECT_EQ(formatDollars(12480.2), "$12,480");
    EXPECT_EQ(formatDollars(1234567), "$1,234,567");
    EXPECT_EQ(formatDollars(12.4, true), "\u2265 $12.40");
}

TEST(Prices, AnOverrideFileAddsAndReplacesModels) {
    // The first key is an exact model name, the second a pattern ending in a star. The first gives
    // only the two required prices, and the second gives each base price but leaves its long tier
    // mostly unspecified, so both kinds of default are exercised.
    test::TemporaryFolder folder;
    const auto file = folder.write("prices.json", R"({"models": {
        "claude-sonnet-4-5-20250929": {"input": 1, "output": 2},
        "my-local-*": {"input": 0.5, "output": 1, "cacheWrite5m": 0.6, "cacheWrite1h": 0.7,
                       "cacheRead": 0.05, "longContext": {"above": 1000, "input": 1}}}})");
    std::string problem;
    const PriceTable table = PriceTable::withOverrides(file, &problem);
    EXPECT_EQ(problem, "");
    // Counts the models the file gave, whether they replace a carried one or add a new one.
    EXPECT_EQ(table.overrides(), 2u);
    // An exact name replaces that model alone; unspecified cache prices are the input's.
    EXPECT_EQ(table.find("claude-sonnet-4-5-20250929")->prices, (KindPrices{1, 2, 1, 1, 1}));
    // The undated name keeps its carried price of 3, although in the carried table the dated name
    // led to this same entry.
    EXPECT_EQ(table.find("claude-sonnet-4-5")->prices.input, 3);
    const ModelPrice* local = table.find("my-local-coder-7b");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->prices, (KindPrices{0.5, 1, 0.6, 0.7, 0.05}));
    // The tier's unspecified input and output prices are the base ones, and its cache
    // prices its own input's, as for the base prices.
    EXPECT_EQ(local->longContext->prices, (KindPrices{1, 1, 1, 1, 1}));
    // The text before the star, hyphen included, has to be present in the name, so the bare stem
    // finds nothing.
    EXPECT_EQ(table.find("my-local"), nullptr);

    // No file is no override and no problem.
    problem.clear();
    EXPECT_EQ(PriceTable::withOverrides(folder.path("absent.json"), &problem).overrides(), 0u);
    EXPECT_EQ(problem, "");
}

TEST(Prices, ABadOverrideFileIsNamedWithItsReasonAndIgnored) {
    struct Case {
        const char* content;
        const char* reason;
    };
    // The reasons are fragments searched for within the message, not whole messages. Where a model
    // is at fault the fragment mostly starts with its name, so that the user can find the place.
    // Misspelled keys are refused at both levels, since skipping "inptu" silently would leave a
    // price the user believes is set.
    const Case cases[] = {
        {"{\"models\": {\"m\": {\"input\": 1, \"output\": 2}", "not JSON"},
        {"[]", "not a JSON object"},
        {"{}", "no \"models\""},
        {"{\"model\": {}}", "unknown key \"model\""},
        {"{\"models\": []}", "\"models\" is not an object"},
        {"{\"models\": {\"m\": 3}}", "m: not an object of prices"},
        {"{\"models\": {\"m\": {\"input\": -1, \"output\": 2}}}",
         "m: \"input\" is -1, not a price"},
        {"{\"models\": {\"m\": {\"input\": \"3\", \"output\": 2}}}", "m: \"input\" is \"3\""},
        {"{\"models\": {\"m\": {\"input\": 1}}}", "m: needs both \"input\" and \"output\""},
        {"{\"models\": {\"m\": {\"input\": 1, \"output\": 2, \"inptu\": 3}}}",
         "m: unknown key \"inptu\""},
        {"{\"models\": {\"m\": {\"input\": 1, \"output\": 2, \"longContext\": {\"input\": 2}}}}",
         "m: \"longContext\" has no \"above\""},
        {"{\"models\": {\"m\": {\"input\": 1, \"output\": 2, \"longContext\": {\"above\": 0.5}}}}",
         "\"above\" is 0.5, not a count of tokens"},
        {"{\"models\": {\"*\": {\"input\": 1, \"output\": 2}}}", "names no model"},
        // One bad model spoils the file: half a table would price some models wrongly.
        {"{\"models\": {\"a\": {\"input\": 1, \"output\": 2}, \"b\": {\"input\": 1e400, "
         "\"output\": 2}}}",
         "not JSON"},
    };
    // One folder serves the whole table, and each case writes its content under the same file
    // name.
    test::TemporaryFolder folder;
    for (const Case& c : cases) {
        const auto file = folder.write("prices.json", c.content);
        std::string problem;
        const PriceTable table = PriceTable::withOverrides(file, &problem);
        // A message starts with the file's path, gives the reason, and says that the file was
        // ignored.
        EXPECT_NE(problem.find(file.string() + ": "), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << c.content << " gave " << problem;
        EXPECT_NE(problem.find("ignored"), std::string::npos) << problem;
        EXPECT_EQ(table.overrides(), 0u) << c.content;
        // The carried prices stay in force after a refused file, so costs can still be worked out.
        EXPECT_EQ(table.find("claude-sonnet-4-5")->prices.input, 3) << c.content;
    }
    // A folder where the file should be does not read either.
    std::filesystem::remove(folder.path("prices.json"));
    // The file of the last case has to be gone first, because a directory cannot be created under
    // a name that is taken. Unlike an absent file, a path that exists but cannot be read reports a
    // problem.
    std::filesystem::create_directory(folder.path("prices.json"));
    std::string problem;
    EXPECT_EQ(PriceTable::withOverrides(folder.path("prices.json"), &problem).overrides(), 0u);
    EXPECT_NE(problem, "");
}

// The same entries go through each grouping, so the expected rows can be compared with one
// another. The entries carry time, session, counts, model and project; the last one names neither
// model nor project.
TEST(Breakdown, SumsByModelDaySessionAndProjectWithinTheDays) {
    const Calendar utc = Calendar::utc();
    constexpr double day = 86400, monday = 1'764'547'200;  // 2025-12-01T00:00Z
    const std::vector<UsageEntry> entries{
        {monday - 10, "s0", TokenCounts{100, 0, 0, 0, 0}, "claude-sonnet-4-5", "/src/a"},
        {monday + 10, "s1", TokenCounts{1'000, 10'000, 20'000, 100'000, 2'000}, "claude-sonnet-4-5",
         "/src/a"},
        {monday + 20, "s2", TokenCounts{0, 0, 0, 0, 10}, "private-model", "/src/b"},
        {monday + day + 5, "s1", TokenCounts{0, 0, 0, 0, 1'000}, "claude-sonnet-4-5", "/src/a"},
        {monday + 2 * day, "s3", TokenCounts{5, 0, 0, 0, 0}},  // after --until
    };
    // The end of the range is exclusive: the entry at exactly monday + 2 days is left out, as is
    // the one 10 seconds before monday. Three entries remain, under two models.
    Breakdown byModel(BreakdownBy::model, utc, PriceTable::pinned(), monday, monday + 2 * day);
    byModel.add(ToolID::claudeCode, entries);
    const auto models = byModel.rows();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].key, "claude-sonnet-4-5");
    // Output is 2,000 + 1,000 from the two entries of s1, which still count as one session. The
    // second entry adds 1,000 x 15 per million, or 0.015 dollars, to the 0.2205 of the first.
    EXPECT_EQ(models[0].tokens, (TokenCounts{1'000, 10'000, 20'000, 100'000, 3'000}));
    EXPECT_EQ(models[0].sessions, 1);
    EXPECT_NEAR(models[0].cost.dollars, 0.2205 + 0.015, 1e-12);
    EXPECT_EQ(models[1].key, "private-model");
    EXPECT_TRUE(models[1].cost.isLowerBound());

    // Without bounds all five entries count, which gives four calendar days, oldest first.
    Breakdown byDay(BreakdownBy::day, utc, PriceTable::pinned());
    byDay.add(ToolID::claudeCode, entries);
    const auto days = byDay.rows();
    ASSERT_EQ(days.size(), 4u);
    EXPECT_EQ(days[0].key, "2025-11-30");
    EXPECT_EQ(days[1].key, "2025-12-01");
    EXPECT_EQ(days[1].sessions, 2);
    // Only the entry of private-model lacks a price on this day, and that alone turns the day's
    // cost into a lower bound.
    EXPECT_TRUE(days[1].cost.isLowerBound());
    EXPECT_EQ(days[3].key, "2025-12-03");

    Breakdown bySession(BreakdownBy::session, utc, PriceTable::pinned());
    bySession.add(ToolID::codex, entries);
    // The same s0 entry is added again under another tool. It makes a fifth row and does not merge
    // with the first, because a session belongs to its tool.
    bySession.add(ToolID::claudeCode, std::span(entries).first(1));
    const auto sessions = bySession.rows();
    ASSERT_EQ(sessions.size(), 5u);
    EXPECT_EQ(sessions[0].tool, ToolID::codex);  // in the order the tools came
    // s1 leads its tool's rows although s0 was recorded earlier: 133,000 tokens on the first day
    // and 1,000 on the next make 134,000.
    EXPECT_EQ(sessions[0].key, "s1");
    EXPECT_EQ(sessions[0].tokens.total(), 134'000);
    EXPECT_EQ(sessions[4].tool, ToolID::claudeCode);

    Pricing pricing(PriceTable::pinned());
    const auto projects =
        largestShares(entries, BreakdownBy::project, monday, monday + 3 * day, pricing, 1);
    // The largest, then the two others together.
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0].name, "/src/a");
    EXPECT_TRUE(projects[1].isOther);
    // 10 tokens of /src/b plus 5 of the entry without a project. The range is a day longer here
    // than for the models, so that last entry is inside it.
    EXPECT_EQ(projects[1].tokens, 15);
    EXPECT_TRUE(projects[1].cost.isLowerBound());
}

TEST(Spending, CardsSayTheCostAsAPIEquivalentAndNeverAsZero) {
    ToolSpending spent;
    spent.today.dollars = 41.2;
    spent.month.dollars = 612.4;
    EXPECT_EQ(costLine(spent), "\u2248 $41.20 at API prices today \u00b7 $612 this month");
    // 612.4 / 200 is 3.06, shown to one decimal. A plan price of 0 gives no line at all, which
    // also avoids the division.
    EXPECT_EQ(planLine(spent, 200), "3.1\u00d7 your plan's price this month");
    EXPECT_EQ(planLine(spent, 0), "");
    // Both go into the month only, so today's amount keeps its plain form while the month's turns
    // into a lower bound. The unnamed model counts as one of the two.
    spent.month.addUnpriced(ModelID("a-model-nobody-priced"));
    spent.month.addUnpriced(ModelID());
    EXPECT_EQ(costLine(spent),
              "\u2248 $41.20 at API prices today \u00b7 \u2265 $612 this month \u00b7 2 models "
              "without a price");
    EXPECT_EQ(planLine(spent, 200), "\u2265 3.1\u00d7 your plan's price this month");

    // The fields are name, whether this is the combined rest, tokens and cost. The true passed to
    // shareLine shortens a path to its last folder, even with a slash at the end. An empty name
    // reads "not known", and the combined rest reads "other" whatever its name.
    const UsageShare share{"/home/me/src/app/", false, 750, {}};
    EXPECT_EQ(shareLine(share, 1000, true), "app \u00b7 750 \u00b7 75%");
    EXPECT_EQ(shareLine({"", false, 250, {}}, 1000, false), "not known \u00b7 250 \u00b7 25%");
    EXPECT_EQ(shareLine({"x", true, 250, {}}, 1000, false), "other \u00b7 250 \u00b7 25%");

    // The readout carries them as the user wants: shown or not, with the plan's price.
    UsageSnapshot snapshot(ToolID::claudeCode);
    snapshot.spending = spent;
    // The share is taken of the listed tokens, so a single model with 10 tokens comes out as 100%.
    snapshot.spending->weekByModel = {{"claude-sonnet-4-5", false, 10, {}}};
    CostSettings costs;
    costs.planPerMonth[ToolID::claudeCode] = 200;
    Readout shown = Readout::make({snapshot}, {}, 1'797'602'520, Calendar::utc(), costs);
    EXPECT_TRUE(shown.tools.at(0).showsCost);
    EXPECT_EQ(shown.tools[0].planText, "\u2265 3.1\u00d7 your plan's price this month");
    EXPECT_EQ(shown.tools[0].weekByModel,
              std::vector<std::string>{"claude-sonnet-4-5 \u00b7 10 \u00b7 100%"});
    // Hiding costs empties the cost text but leaves the models' token shares, which hold no
    // dollars.
    costs.shown = false;
    Readout hidden = Readout::make({snapshot}, {}, 1'797'602'520, Calendar::utc(), costs);
    EXPECT_FALSE(hidden.tools.at(0).showsCost);
    EXPECT_EQ(hidden.tools[0].costText, "");
    EXPECT_EQ(hidden.tools[0].weekByModel, shown.tools[0].weekByModel);
}

}  // namespace
}  // namespace kelvara
