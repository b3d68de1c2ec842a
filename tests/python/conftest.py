import os
import sys

BUILD_DIR = os.environ.get("TOLVANE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
sys.path.insert(0, os.path.join(os.path.abspath(BUILD_DIR), "python"))
