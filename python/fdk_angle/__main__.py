import sys

from .progress import say

try:
    from .cli import main
except KeyboardInterrupt:  # still starting: nothing to clean up
    say("fdk_angle: interrupted")
    sys.exit(130)

sys.exit(main())
