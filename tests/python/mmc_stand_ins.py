"""Puts tests/stand_ins on sys.path for the make/model/colour tests."""
import os
import sys

STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stand_ins")
sys.path.insert(0, STAND_INS)
FAKE_LLAMA = os.path.join(STAND_INS, "fake_llama_server.py")

from scripted_host import ScriptedHost  # noqa: E402,F401
