from quarn.cli import main

raise SystemExit(main())
