// The shipped Grafana dashboard and Prometheus alert rules against a live scrape: every
// metric they name is one the running client exports, and every label they group or
// select by is one that metric carries. A renamed metric would otherwise leave an
// empty panel or an alert that can never fire, and nobody would notice.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "client_stack_test.h"
#include "echo_stream.h"
#include "metrics_scrape.h"
#include "text_file.h"
#include "wait_until.h"

namespace {

using namespace client_test;

// Metric name -> the label names its samples carry, from one scrape.
std::map<std::string, std::set<std::string>> exported(const std::map<std::string, std::string>& samples) {
    std::map<std::string, std::set<std::string>> out;
    static const std::regex label(R"(([a-z_]+)=\")");
    for (const auto& [key, value] : samples) {
        const std::string name = key.substr(0, key.find('{'));
        auto& labels = out[name];
        const std::string rest = key.size() > name.size() ? key.substr(name.size()) : "";
        for (std::sregex_iterator m(rest.begin(), rest.end(), label), end; m != end; ++m) labels.insert((*m)[1]);
    }
    return out;
}

class MonitoringExamples : public ClientStackTest {};

TEST_F(MonitoringExamples, NameOnlyMetricsAndLabelsTheClientExports) {
    Layout l;
    l.metrics = true;
    build(l);
    ASSERT_NO_FATAL_FAILURE(startClient());
    // One tunnel, so that the set-up histogram and the byte counters have samples.
    farEndsFor(1);
    {
        EchoStream one(mappedPort, 3);
        ASSERT_TRUE(one.waitChecked(4096)) << one.why();
    }
    std::map<std::string, std::set<std::string>> metrics;
    ASSERT_TRUE(waitUntil([&] {
        metrics = exported(scrape(metricsPort));
        return metrics.count("client_tunnel_setup_seconds_count") > 0;
    })) << "no scrape";

    // Labels every Prometheus series gets from the scrape itself, and the ones
    // Prometheus adds to histogram buckets.
    const std::set<std::string> fromPrometheus = {"instance", "job", "le"};
    static const std::regex metric(R"(\bclient_[a-z0-9_]+\b)");
    static const std::regex grouping(R"(\b(?:by|without)\s*\(([^)]*)\))");
    static const std::regex selected(R"(\b(client_[a-z0-9_]+)\{([^}]*)\})");
    static const std::regex selectorLabel(R"(([a-z_]+)\s*=~?)");
    for (const char* file : {"client-dashboard.json", "client-alerts.yml"}) {
        SCOPED_TRACE(file);
        const std::string text = readFile(std::string(CLIENT_SOURCE_DIR) + "/packaging/examples/" + file);
        ASSERT_FALSE(text.empty());
        std::set<std::string> named;
        for (std::sregex_iterator m(text.begin(), text.end(), metric), end; m != end; ++m) named.insert(m->str());
        EXPECT_GE(named.size(), 6u) << "too few metrics named to be the real file";
        std::set<std::string> allLabels(fromPrometheus);
        for (const std::string& name : named) {
            EXPECT_EQ(metrics.count(name), 1u) << name << " is not exported";
            if (metrics.count(name)) allLabels.insert(metrics[name].begin(), metrics[name].end());
        }
        for (std::sregex_iterator m(text.begin(), text.end(), selected), end; m != end; ++m) {
            const std::string inner = (*m)[2];
            for (std::sregex_iterator s(inner.begin(), inner.end(), selectorLabel); s != end; ++s) {
                const std::string labelName = (*s)[1];
                EXPECT_TRUE(fromPrometheus.count(labelName) || metrics[(*m)[1]].count(labelName))
                    << (*m)[1] << " has no label " << labelName;
            }
        }
        for (std::sregex_iterator m(text.begin(), text.end(), grouping), end; m != end; ++m) {
            const std::string list = (*m)[1];
            static const std::regex word(R"([a-z_]+)");
            for (std::sregex_iterator w(list.begin(), list.end(), word); w != end; ++w)
                EXPECT_EQ(allLabels.count(w->str()), 1u) << "grouped by " << w->str() << ", which no metric carries";
        }
    }
    stopClientCleanly();
}

}  // namespace
