@echo off
rem Talvorn batch mode: prepares every phone of a class set in one sitting.
rem The assistant gets a console window of its own, as when talvorn.exe is double-clicked,
rem and starts in this folder (pushd also works from a network share).
pushd "%~dp0"
start "" "%~dp0talvorn.exe" --batch
popd
