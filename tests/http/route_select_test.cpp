// Route choice over the route table: host patterns, prefix boundaries, longest prefix, tie-break.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "http/route_select.h"
#include "core/proxy_state.h"

namespace {

// The snapshot whose table the cases fill in.
Settings table;

// Zeroes the whole snapshot, which leaves route_count at 0 and every host and prefix an empty
// string. The table is shared by all tests here, so each one starts from this state and returns to
// it.
void clear_table()
{
    memset(static_cast<void *>(&table), 0, sizeof table);
}

// One row of a case's table. Its position in the list becomes its index in table.routes, which is
// what SelectCase::expected refers to.
struct Rule {
    const char *host;
    const char *prefix;
};

// One table, one request and the row that must win. The member named table holds the rules of the
// case; inside the test body the plain name table still means the shared snapshot.
struct SelectCase {
    const char *name;
    std::vector<Rule> table;
    std::string path;
    std::string host_name;
    int expected;  // index into the table, -1 for no route
};

// Test names and failure messages show the case's name rather than its bytes.
void PrintTo(const SelectCase &c, std::ostream *os)
{
    *os << c.name;
}

class RouteSelect : public ::testing::TestWithParam<SelectCase> {
protected:
    // Runs after a failed case too, so no routes are left over for the next test.
    void TearDown() override { clear_table(); }
};

TEST_P(RouteSelect, PicksTheExpectedRoute)
{
    const SelectCase &c = GetParam();
    clear_table();
    // Copies the rules in listing order, so rule i lands in routes[i]. The list must not be longer
    // than the routes array, since the loop checks only the list's own size.
    for (size_t i = 0; i < c.table.size(); i++) {
        // snprintf cuts the text to the field and always terminates it, so a pattern in a new case
        // has to fit the field to be tested as written.
        snprintf(table.routes[i].host, sizeof table.routes[i].host, "%s", c.table[i].host);
        snprintf(table.routes[i].path_prefix, sizeof table.routes[i].path_prefix, "%s", c.table[i].prefix);
        // Rows get distinct ports, 1000 for the first and 1001 for the second. The expectations
        // compare row addresses and do not read them.
        table.routes[i].target_port = 1000 + (int)i;
    }
    table.route_count = (int)c.table.size();
    // The result points into table.routes, so comparing addresses tells apart even rows with equal
    // contents, as in FirstOfTwoHostRoutes.
    Route *chosen = route_select(&table, c.path.c_str(), c.host_name.c_str());
    // The streamed text is evaluated only when a check fails. In this branch chosen is then not
    // null and the subtraction gives a row index; in the other branch it may be null, hence the
    // test for it.
    if (c.expected < 0)
        EXPECT_EQ(chosen, nullptr) << "chose route " << (chosen - table.routes);
    else
        EXPECT_EQ(chosen, &table.routes[c.expected]) << "chose " << (chosen ? chosen - table.routes : -1);
}

// For "/api" the byte at index 4 of the path decides: the end, '/' or '?' lets the prefix match,
// while 'x', '.' or '#' does not. Prefixes that are empty, end in a slash or are one byte long
// match without such a boundary.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, RouteSelect,
    ::testing::Values(
        SelectCase{"EmptyPrefixMatchesEmptyPath", {{"", ""}}, "", "a", 0},
        SelectCase{"EmptyPrefixMatchesAnyPath", {{"", ""}}, "/x/y", "a", 0},
        SelectCase{"SlashMatchesSlashPaths", {{"", "/"}}, "/anything", "a", 0},
        SelectCase{"SlashNeedsASlash", {{"", "/"}}, "x", "a", -1},
        SelectCase{"SlashDoesNotMatchEmptyPath", {{"", "/"}}, "", "a", -1},
        SelectCase{"OneBytePrefixNeedsNoBoundary", {{"", "x"}}, "xyz", "a", 0},
        SelectCase{"ExactPath", {{"", "/api"}}, "/api", "a", 0},
        SelectCase{"FollowedBySlash", {{"", "/api"}}, "/api/", "a", 0},
        SelectCase{"FollowedBySegment", {{"", "/api"}}, "/api/x", "a", 0},
        SelectCase{"FollowedByQuery", {{"", "/api"}}, "/api?x=1", "a", 0},
        SelectCase{"NoBoundaryInsideAWord", {{"", "/api"}}, "/apix", "a", -1},
        SelectCase{"NoBoundaryAtDot", {{"", "/api"}}, "/api.json", "a", -1},
        SelectCase{"NoBoundaryAtFragment", {{"", "/api"}}, "/api#x", "a", -1},
        SelectCase{"PrefixIsCaseSensitive", {{"", "/api"}}, "/API", "a", -1},
        SelectCase{"TrailingSlashPrefixMatchesBelow", {{"", "/api/"}}, "/api/x", "a", 0},
        SelectCase{"TrailingSlashPrefixMatchesItself", {{"", "/api/"}}, "/api/", "a", 0},
        SelectCase{"TrailingSlashPrefixNeedsTheSlash", {{"", "/api/"}}, "/api", "a", -1},
        SelectCase{"PathShorterThanPrefix", {{"", "/api/orders"}}, "/api", "a", -1}),
    [](const ::testing::TestParamInfo<SelectCase> &info) { return std::string(info.param.name); });

// Length is compared first, so "/api" beats "/" even when the shorter route names the host. At
// equal length a named host and "*" rank the same and both beat an empty pattern, wherever it is
// listed; between equals the earlier row stays. Thus "*" before "alpha" gives 0, and "" before "*"
// gives 1.
INSTANTIATE_TEST_SUITE_P(
    Choice, RouteSelect,
    ::testing::Values(
        SelectCase{"LongestWinsListedFirst", {{"", "/api/orders"}, {"", "/api"}}, "/api/orders/7", "a", 0},
        SelectCase{"LongestWinsListedLast", {{"", "/api"}, {"", "/api/orders"}}, "/api/orders/7", "a", 1},
        SelectCase{"LongerWithoutBoundaryLoses", {{"", "/api"}, {"", "/api/orders"}}, "/api/ordersx", "a", 0},
        SelectCase{"LengthBeatsHostPattern", {{"alpha", "/"}, {"", "/api"}}, "/api", "alpha", 1},
        SelectCase{"LongerPrefixOfOtherHostIgnored", {{"beta", "/api/x"}, {"", "/api"}}, "/api/x", "alpha", 1},
        SelectCase{"HostRouteDisplacesEarlierAnyHost", {{"", "/"}, {"alpha", "/"}}, "/", "alpha", 1},
        SelectCase{"HostRouteKeepsAgainstLaterAnyHost", {{"alpha", "/"}, {"", "/"}}, "/", "alpha", 0},
        SelectCase{"StarKeepsAgainstLaterHostRoute", {{"*", "/"}, {"alpha", "/"}}, "/", "alpha", 0},
        SelectCase{"StarDisplacesEarlierEmpty", {{"", "/"}, {"*", "/"}}, "/", "alpha", 1},
        SelectCase{"EmptyDoesNotDisplaceStar", {{"*", "/"}, {"", "/"}}, "/", "alpha", 0},
        SelectCase{"FirstOfTwoHostRoutes", {{"alpha", "/"}, {"alpha", "/"}}, "/", "alpha", 0},
        SelectCase{"FirstOfTwoAnyHostRoutes", {{"", "/x"}, {"", "/x"}}, "/x", "alpha", 0},
        SelectCase{"EmptyTable", {}, "/", "alpha", -1}),
    [](const ::testing::TestParamInfo<SelectCase> &info) { return std::string(info.param.name); });

// Only a pattern that is exactly "*" is a wildcard; "*.example" is compared as plain text. With an
// empty host name, "alpha" is passed over while "*" and the empty pattern still match.
INSTANTIATE_TEST_SUITE_P(
    Hosts, RouteSelect,
    ::testing::Values(
        SelectCase{"HostIgnoresLetterCase", {{"ALPHA", "/"}}, "/", "alpha", 0},
        SelectCase{"OtherHostSkipped", {{"beta", "/"}}, "/", "alpha", -1},
        SelectCase{"HostMustMatchWhole", {{"alpha", "/"}}, "/", "alphabet", -1},
        SelectCase{"StarMatchesAnyHost", {{"*", "/"}}, "/", "anything", 0},
        SelectCase{"StarPrefixIsLiteral", {{"*.example", "/"}}, "/", "a.example", -1},
        SelectCase{"StarPrefixMatchesItself", {{"*.example", "/"}}, "/", "*.example", 0},
        SelectCase{"PatternWithColonNeverMatches", {{"alpha:80", "/"}}, "/", "alpha", -1},
        SelectCase{"NoHostOnlyAnyHostRoutes", {{"alpha", "/"}, {"*", "/"}}, "/", "", 1},
        SelectCase{"NoHostNoPatternRoute", {{"alpha", "/"}}, "/", "", -1},
        SelectCase{"NoHostEmptyPattern", {{"alpha", "/"}, {"", "/"}}, "/", "", 1}),
    [](const ::testing::TestParamInfo<SelectCase> &info) { return std::string(info.param.name); });

// Entries past route_count are not part of the table, whatever they hold.
TEST(RouteSelectTable, OnlyRoutesInUseCount)
{
    clear_table();
    snprintf(table.routes[0].path_prefix, sizeof table.routes[0].path_prefix, "/a");
    snprintf(table.routes[1].path_prefix, sizeof table.routes[1].path_prefix, "/b");
    // Row 1 is filled in but lies outside the count, so "/b" must find nothing although its prefix
    // is there.
    table.route_count = 1;
    EXPECT_EQ(route_select(&table, "/a", ""), &table.routes[0]);
    EXPECT_EQ(route_select(&table, "/b", ""), nullptr);
    // A plain TEST has no fixture to clear the shared table afterwards.
    clear_table();
}

// Absolute-form targets route on the path after their authority; anything else routes as it is.
TEST(RoutePath, AbsoluteFormRoutesOnItsPath)
{
    // The scheme counts only at the start, in any letter case, and only as http or https. The
    // result begins at the first slash after the authority; without one it is "/", and a query
    // directly after the authority is dropped.
    const struct {
        const char *target;
        const char *path;
    } cases[] = {
        {"/api/x", "/api/x"},
        {"http://a.example:8080/api/x?q", "/api/x?q"},
        {"HTTPS://a.example/x", "/x"},
        {"http://a.example", "/"},
        {"http://a.example?q=1", "/"},
        {"http://", "/"},
        {"ftp://a.example/x", "ftp://a.example/x"},
        {"httpx://a.example/x", "httpx://a.example/x"},
        {"/x?next=http://b/y", "/x?next=http://b/y"},
        {"*", "*"},
        {"", ""},
    };
    // EXPECT_STREQ compares the text; EXPECT_EQ on two char pointers would compare addresses.
    for (const auto &c : cases)
        EXPECT_STREQ(route_path(c.target), c.path) << c.target;
}

}  // namespace
