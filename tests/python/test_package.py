import tolvane_anpr


def test_version_comes_from_version_module():
    from tolvane_anpr import _version

    assert tolvane_anpr.__version__ == _version.__version__
    assert tolvane_anpr.__version__.count(".") == 2
