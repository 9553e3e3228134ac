// Code of the refresh tool other than main.
