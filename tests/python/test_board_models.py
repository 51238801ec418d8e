"""The board-model table as the test encoders read it from the module's
source: each of its parser families has an encoder."""

from events import BUILDERS, FAMILY_OF_MODEL, SMALL, board_models


def test_every_family_of_the_table_has_an_encoder_and_no_encoder_is_left_over():
    families = set(FAMILY_OF_MODEL.values())
    assert families - set(BUILDERS) == set(), "families without an encoder in events.py"
    assert set(BUILDERS) - families == set(), "encoders of no family in the board-model table"
    assert set(SMALL) == set(BUILDERS)


def test_model_strings_are_read_once_each():
    models = [model for model, _ in board_models()]
    assert len(models) == len(set(models)) == len(FAMILY_OF_MODEL)
    assert all(models), "an empty model string"
