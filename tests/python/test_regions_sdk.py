import pytest

from tolvane_anpr import region_names, tolvane_anpr_r_v17

MESSAGE = (
    "Unsupported region '{}'. Use a 2-letter country code (de, kr, us...), country name (germany, korea...), "
    "or region (eu, na, kr, cn, jp, univ)."
)


def test_public_names():
    assert region_names.__all__ == ["normalize_region_alias", "to_internal_region", "to_api_region"]
    assert not hasattr(region_names, "COUNTRY_TO_INTERNAL")
    assert not hasattr(region_names, "REGION_GROUPS")


# The alias table itself is tested in C++; here what the binding adds: None, and text through.
@pytest.mark.parametrize("value, api, internal", [(None, "univ", "univ"), (" DE ", "eup", "euplus")])
def test_aliases(value, api, internal):
    assert region_names.normalize_region_alias(value) == api
    assert region_names.to_api_region(value) == api
    assert region_names.to_internal_region(value) == internal


@pytest.mark.parametrize("value", ["U.S.", "north\tamerica", 5, "xx"])
def test_unknown_names_are_refused_as_given(value):
    with pytest.raises(ValueError) as refused:
        region_names.to_internal_region(value)
    assert str(refused.value) == MESSAGE.format(value)


def test_reader_region_mapping_and_token_normalisation():
    mapping = tolvane_anpr_r_v17.REGION_MAPPING
    assert len(mapping) == 215
    assert list(mapping)[:3] == ["eup", "euplus", "europe"]
    assert list(mapping)[-1] == "hongkong"
    assert mapping["germany"] == "eude" and mapping["uk"] == "ukuk" and mapping["sa_group"] == "southamerica"
    normalize = tolvane_anpr_r_v17._normalize_region_token
    assert normalize("EU+") == "euplus"
    assert normalize(" Germany ") == "germany"
    assert normalize("United-Kingdom") == "unitedkingdom"
    assert normalize("North America") == "northamerica"
    assert normalize("SA-Group") == "sagroup"
    groups = tolvane_anpr_r_v17._normalize_national_mappings({"DE": [9, 4, 4], "eude": [2, 1], "eufr": [7]})
    assert groups == {"eu": [1, 2, 4, 7, 9], "eude": [1, 2, 4, 9], "eufr": [7]}
