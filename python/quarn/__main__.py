import signal

from quarn.cli import main

# A generation runs to its end once started; let Ctrl-C end the process at once.
signal.signal(signal.SIGINT, signal.SIG_DFL)
raise SystemExit(main())
