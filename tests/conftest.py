import sys
from pathlib import Path

# Test support modules (stand-in siblings, the reference model) live beside the tests.
sys.path.insert(0, str(Path(__file__).resolve().parent))
