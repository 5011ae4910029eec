from vantrosk.quelmar import cli

cli()
