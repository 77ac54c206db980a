/*
 * Checks cycle detection with a table: each row builds a new graph, adds its edges in the listed
 * order and compares isCyclic with the expected flag.
 */
#include "media/UndirectedGraph.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

struct GraphRow
{
    const char* name;
    int vertices;
    // Insertion order is kept and duplicates are allowed, so a row can hold parallel edges: {0, 1}
    // given twice is a loop between two vertices and counts as a cycle.
    std::vector<std::pair<int, int>> edges;
    bool cyclic;
};

TEST(UndirectedGraph, IsCyclic)
{
    const std::vector<GraphRow> rows = {
        {"no edges", 3, {}, false},
        {"a path", 3, {{0, 1}, {1, 2}}, false},
        {"a triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, true},
        {"a pair joined twice", 2, {{0, 1}, {0, 1}}, true},
        {"a pair joined twice, found from the far end", 3, {{2, 1}, {1, 0}, {1, 0}}, true},
        {"a self-edge", 1, {{0, 0}}, true},
        {"a forest", 7, {{0, 1}, {0, 2}, {2, 3}, {4, 5}, {6, 5}}, false},
        {"a loop in the second tree", 6, {{0, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 2}}, true},
        {"a star", 5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}, false},
        {"no vertices", 0, {}, false},
        {"edges outside the graph are ignored", 2, {{0, 5}, {-1, 1}, {0, 1}}, false},
    };
    for (const GraphRow& row : rows)
    {
        UndirectedGraph graph(row.vertices);
        for (const auto& edge : row.edges)
        {
            graph.addEdge(edge.first, edge.second);
        }
        // The row name identifies a failure, and the remaining rows still run after one.
        EXPECT_EQ(row.cyclic, graph.isCyclic()) << row.name;
    }
}

} // namespace
