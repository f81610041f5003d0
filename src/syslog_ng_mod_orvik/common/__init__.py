"""Components shared by the package: the singleton decorator and the settings type."""
