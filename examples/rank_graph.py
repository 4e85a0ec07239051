"""Ranks the characters of Les Miserables for a query, from a networkx graph to quorl's scores.

The graph's weighted co-occurrences are the links. The query "Valjean Javert" hits each character named by one
of its words, at that word's position; each character's neighbours stand in for its terms, and Valjean's
neighbours are close to the query. Prints the ten best ranked characters, best first; with a path, also writes
the bundle there, which `quorl -p 17 PATH` ranks to the same scores.

    PYTHONPATH=build/python /usr/bin/python3 examples/rank_graph.py [PATH]
"""

import sys

import networkx as nx
import numpy as np

import quorl

graph = nx.les_miserables_graph()
query = ["Valjean", "Javert"]
names = list(graph)
terms = nx.to_scipy_sparse_array(graph, nodelist=names, weight=None, format="csc")
hits = np.array([[name == word for word in query] for name in names])

# The links, names and node order come from the graph; close is given as nodes.
bundle = quorl.Bundle.from_networkx(graph, weight="weight", rm=terms, hits=hits, close=graph.neighbors("Valjean"))
scores = quorl.rank(bundle, tool="quorl")
for name, score in quorl.top(bundle, scores, k=10):
    print(f"{name:16} {score:.6f}")
if len(sys.argv) > 1:
    quorl.write_bundle(sys.argv[1], bundle)
