"""Writes a query bundle from SciPy sparse matrices, with nothing of quorl's.

    /usr/bin/python3 examples/scipy_bundle.py PATH
"""

import sys

import scipy.sparse as sparse


def numbers(values):
    # repr() writes the shortest text that reads back as the same double.
    return " ".join(repr(float(v)) for v in values)


def indices(values):
    return " ".join(str(int(i)) for i in values)


def check_tokens(texts, what, may_be_empty):
    # Spaces and newlines end the tokens of a bundle's line.
    for i, text in enumerate(texts):
        if " " in text or "\n" in text or (text == "" and not may_be_empty):
            fault = "is empty" if text == "" else "holds a space or a newline"
            raise ValueError(f"{what}[{i}] {text!r} {fault}, which a bundle cannot hold as one token")


def write_bundle(path, names, hits, rm, links, close=(), close_terms=()):
    """names: n names without spaces; hits: n binary vectors, such as "101";
    rm: n x terms; links: n x n, links[i, j] the weight of the link from i to j."""
    check_tokens(names, "names", may_be_empty=False)
    check_tokens(hits, "hits", may_be_empty=True)
    # Compressed columns: a CSR matrix's arrays would rank the reversed graph.
    rm, links = rm.tocsc(), links.tocsc()
    lines = [
        " ".join(names),
        "".join(vector + " " for vector in hits),  # a space after every vector, the last one too
        numbers(rm.data),
        indices(rm.indices),
        indices(rm.indptr[:-1]),  # the reader ends the last column at the number of values
        indices(close),
        indices(close_terms),
        numbers(links.data),
        indices(links.indices),
        indices(links.indptr),
    ]
    with open(path, "w", newline="\n") as bundle:  # LF line ends, on every system
        bundle.writelines(line + "\n" for line in lines)


if __name__ == "__main__":
    # a links to b and c, b to c, c back to a; d links nowhere.
    links = sparse.csc_array(([1.0, 0.5, 2.0, 0.1], ([0, 0, 1, 2], [1, 2, 2, 0])), shape=(4, 4))
    rm = sparse.csc_array([[1.0, 0.0], [0.3, 0.7], [0.0, 1 / 3], [0.2, 0.0]])
    write_bundle(sys.argv[1], ["a", "b", "c", "d"], ["10", "01", "11", "00"], rm, links, close=[0])
