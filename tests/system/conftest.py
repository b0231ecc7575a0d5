import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fixtures import leak_guard, sandbox  # noqa: E402,F401
