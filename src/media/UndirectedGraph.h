#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

// An undirected multigraph over vertices 0..n-1, used to refuse bridge sets that close a loop.
class UndirectedGraph
{
public:
    explicit UndirectedGraph(int n);

    // Joins v and w; the same pair may be joined more than once. Vertices outside 0..n-1 are ignored.
    void addEdge(int v, int w);

    // True when a depth-first search meets a visited vertex other than the one it came from: a pair
    // joined twice and a self-edge count as cycles, a forest does not.
    bool isCyclic() const;

private:
    bool isCyclicFrom(int v, int parent, std::vector<bool>& visited) const;

    int32_t m_n;
    // Neighbours of each vertex, the most recently added first.
    std::vector<std::list<int>> m_adjacency;
};
