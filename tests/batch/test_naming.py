"""The absolute path and the NAME of each bundle."""

import hashlib

import pytest

from quorl_batch import naming


@pytest.mark.parametrize("given, cwd, expected", [
    ("q.bundle", "/w", "/w/q.bundle"),
    ("./a b.bundle", "/w/", "/w/a b.bundle"),
    ("/abs//x/./y.bundle", "/w", "/abs/x/y.bundle"),
    # ".." is the system's to resolve, through a link as the tools open it.
    ("sym/../q.bundle", "/w", "/w/sym/../q.bundle"),
    ("-dash.bundle", "/w", "/w/-dash.bundle"),
    ("new\nline.bundle", "/w", "/w/new\nline.bundle"),
])
def test_absolute_keeps_the_path_as_given(given, cwd, expected):
    assert naming.absolute(given, cwd) == expected


@pytest.mark.parametrize("path, name", [
    ("/w/q.bundle", "q"),
    ("/w/q", "q"),
    ("/w/.bundle", ".bundle"),
    ("/w/q.bundle.bundle", "q.bundle"),
    ("/w/$(x).bundle", "$(x)"),
])
def test_base_name(path, name):
    assert naming.base_name(path) == name


def test_shared_names_get_the_hash_of_their_path_and_a_file_given_twice_is_ranked_once():
    named = naming.name_bundles(["one/x.bundle", "two/x.bundle", "one/x", "y.bundle", "./y.bundle"], "/w")
    assert [n for _, _, n in named] == [
        "x~" + naming.short_hash("/w/one/x.bundle"),
        "x~" + naming.short_hash("/w/two/x.bundle"),
        "x~" + naming.short_hash("/w/one/x"),
        "y",
    ]
    # The hash of the path as sha256sum prints it, so a user can find it.
    assert naming.short_hash("/w/one/x.bundle") == hashlib.sha256(b"/w/one/x.bundle").hexdigest()[:8]


def test_names_that_still_collide_are_refused():
    # "x~HASH" given as a name of its own meets the hashed one.
    hashed = "x~" + naming.short_hash("/w/a/x.bundle")
    with pytest.raises(naming.NamingError, match="would both be ranked as"):
        naming.name_bundles(["a/x.bundle", "b/x.bundle", f"c/{hashed}.bundle"], "/w")
