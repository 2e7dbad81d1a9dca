"""Loads the four modules of kestrix.base in order and prints their versions."""
import kestrix.base._Corvane as corvane
import kestrix.base._CorvaneBase as corvane_base
import kestrix.base._Quellin as quellin
import kestrix.base.Tarvosk as tarvosk

print(tarvosk.getModuleVersions([tarvosk, corvane_base, quellin, corvane]), end="")
