/*
 * Keeps every edge in the neighbour lists of both its ends and looks for a loop by a recursive
 * walk, whose visited marks are shared by all start vertices so that separate components are each
 * walked once.
 */
#include "media/UndirectedGraph.h"

UndirectedGraph::UndirectedGraph(int n) : m_n(n < 0 ? 0 : n), m_adjacency(static_cast<size_t>(m_n))
{}

void UndirectedGraph::addEdge(int v, int w)
{
    if (v < 0 || w < 0 || v >= m_n || w >= m_n)
    {
        return;
    }
    m_adjacency[static_cast<size_t>(v)].push_front(w);
    m_adjacency[static_cast<size_t>(w)].push_front(v);
}

bool UndirectedGraph::isCyclic() const
{
    std::vector<bool> visited(static_cast<size_t>(m_n), false);
    for (int v = 0; v < m_n; ++v)
    {
        if (!visited[static_cast<size_t>(v)] && isCyclicFrom(v, -1, visited))
        {
            return true;
        }
    }
    return false;
}

bool UndirectedGraph::isCyclicFrom(int v, int parent, std::vector<bool>& visited) const
{
    visited[static_cast<size_t>(v)] = true;
    for (int u : m_adjacency[static_cast<size_t>(v)])
    {
        if (!visited[static_cast<size_t>(u)])
        {
            if (isCyclicFrom(u, v, visited))
            {
                return true;
            }
        }
        else if (u != parent)
        {
            // With 0-1 joined twice, vertex 1 skips both entries for its parent 0; back in 0, the
            // second entry finds 1 visited while the parent is -1.
            return true;
        }
    }
    return false;
}
